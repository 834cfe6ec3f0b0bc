#include "qm_antinuke/core/model/files.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::model {

namespace {
FileError os_error(int err, const std::filesystem::path& path) {
    return FileError(err, std::strerror(err), path.string());
}

std::atomic<unsigned long> g_counter{0};

// The temporary names this process is writing now. A process id alone does not tell a write
// in flight from a leftover: a container's main process has the same id at every start, so a
// name of an earlier run of it carries this process's id too.
class TemporariesInFlight {
public:
    void add(const std::string& name) {
        std::lock_guard lock(mutex_);
        names_.insert(name);
    }
    void remove(const std::string& name) {
        std::lock_guard lock(mutex_);
        names_.erase(name);
    }
    bool contains(const std::string& name) {
        std::lock_guard lock(mutex_);
        return names_.count(name) != 0;
    }

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

TemporariesInFlight& in_flight() {
    // Never freed: a worker thread may still be writing while the interpreter ends.
    static auto* names = new TemporariesInFlight();
    return *names;
}

// Forgets the name once its file is renamed or removed (or was never made).
class InFlightName {
public:
    explicit InFlightName(std::string name) : name_(std::move(name)) { in_flight().add(name_); }
    ~InFlightName() { in_flight().remove(name_); }
    InFlightName(const InFlightName&) = delete;
    InFlightName& operator=(const InFlightName&) = delete;

private:
    std::string name_;
};
}  // namespace

std::string read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno, path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw os_error(err == EISDIR ? EISDIR : err, path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

namespace {
// Writes `text` to a fresh temporary named after `origin` ("<origin>.<pid>.<counter>.tmp", the
// form remove_stale_temporaries recognises, so a crash mid-write leaves nothing a start does
// not clear) and renames it to `target`: `target` is whole or untouched, never partial. The
// new file takes the mode of `mode_of` when that exists. Errors name `origin`, the file the
// caller knows.
void write_renamed(const std::filesystem::path& origin, const std::filesystem::path& target,
                   const std::filesystem::path& mode_of, std::string_view text) {
    // A name already taken (a leftover of an earlier run with the same process id) is passed over.
    std::filesystem::path tmp;
    std::optional<InFlightName> held;
    int fd = -1;
    for (;;) {
        tmp = origin;
        tmp += ".";  // not "." + std::string: GCC 12 warns falsely (-Wrestrict) on that form
        tmp += std::to_string(::getpid()) + "." + std::to_string(++g_counter) + ".tmp";
        // Named in flight before the file exists, so a sweep never takes it for a leftover.
        held.emplace(tmp.filename().string());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) break;
        const int err = errno;
        held.reset();
        if (err == EEXIST) continue;
        // Report `origin`, not the temporary name: that is the file the caller knows.
        throw os_error(err, origin);
    }
    // The rename replaces the file whole, mode included: a file its owner restricted (0600,
    // say) stays restricted. A new file gets the default mode.
    struct stat old {};
    if (::stat(mode_of.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 0777) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw os_error(err, origin);
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw os_error(err, origin);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw os_error(err, origin);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw os_error(err, origin);
    }
}
}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view text) {
    write_renamed(path, path, path, text);
}

namespace {
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writing process of a name "<name>.json.<pid>.<counter>.tmp", or nothing for any other name.
std::optional<long> temporary_owner(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
    name.remove_suffix(kSuffix.size());
    const auto counter_dot = name.rfind('.');
    if (counter_dot == std::string_view::npos || !all_digits(name.substr(counter_dot + 1))) return std::nullopt;
    name = name.substr(0, counter_dot);
    const auto pid_dot = name.rfind('.');
    if (pid_dot == std::string_view::npos || !all_digits(name.substr(pid_dot + 1))) return std::nullopt;
    const std::string_view target = name.substr(0, pid_dot);
    constexpr std::string_view kTarget = ".json";
    if (target.size() <= kTarget.size() || target.substr(target.size() - kTarget.size()) != kTarget) return std::nullopt;
    const std::string_view pid = name.substr(pid_dot + 1);
    if (pid.size() > 9) return std::nullopt;
    return std::stol(std::string(pid));
}

// Whether another process sharing the data directory may still be writing it: it renames its
// temporary file when its write ends. Only "no such process" means it is gone; a process we may
// not signal (EPERM) runs all the same.
bool still_running(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

// This process writes a name of its own id only while the name is in flight; any other is an
// earlier run's, left by a crash.
bool still_written(long pid, const std::string& name) {
    if (pid == static_cast<long>(::getpid())) return in_flight().contains(name);
    return still_running(pid);
}
}  // namespace

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> removed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto owner = temporary_owner(name);
        if (!owner || still_written(*owner, name)) continue;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) continue;
        if (std::filesystem::remove(it->path(), entry_ec)) removed.push_back(it->path());
    }
    return removed;
}

std::string local_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

std::filesystem::path keep_aside(const std::filesystem::path& path) {
    const std::string text = read_file(path);
    std::filesystem::path side = path;
    side += ".unreadable-" + local_stamp();
    std::filesystem::path candidate = side;
    for (int i = 1; std::filesystem::exists(candidate); ++i) {
        candidate = side;
        candidate += "-";
        candidate += std::to_string(i);
    }
    // Through a temporary: a copy cut short (a full disk) must not pass for the whole file.
    write_renamed(path, candidate, path, text);
    return candidate;
}

}  // namespace qm::model
