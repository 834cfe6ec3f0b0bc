// Whole-file writes and their temporary names: a leftover is told from a write in flight by
// more than its process id, and a name already taken never fails a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include "qm_antinuke/core/model/files.hpp"

namespace fs = std::filesystem;
using qm::model::read_file;
using qm::model::remove_stale_temporaries;
using qm::model::write_file_atomic;

namespace {

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qm_files_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void touch(const fs::path& path) { std::ofstream(path) << "{\"half\": "; }

std::string temporary(const std::string& target, long pid, unsigned long counter) {
    return target + "." + std::to_string(pid) + "." + std::to_string(counter) + ".tmp";
}

}  // namespace

TEST(Temporaries, LeftoversAreRemovedAndOthersKept) {
    TempDir dir;
    const long me = ::getpid();
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        // An earlier run of this process's id (a container's main process) crashed mid-write.
        {temporary("5_config.json", me, 3), true},
        {temporary("quarantined_users.json", me, 1), true},
        // Its process is gone.
        {temporary("5_config.json", 999999999, 3), true},
        // Another process sharing the directory still runs: its rename may yet come.
        {temporary("5_config.json", ::getppid(), 3), false},
        // Not names of these writes.
        {temporary("notes.txt", me, 3), false},
        {"5_config.json.tmp", false},
        {"5_config.json.x.3.tmp", false},
    };
    for (const Case& c : cases) touch(dir.path() / c.name);
    const std::vector<fs::path> removed = remove_stale_temporaries(dir.path());
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
        EXPECT_EQ(std::count(removed.begin(), removed.end(), dir.path() / c.name), c.removed ? 1 : 0) << c.name;
    }
}

TEST(Temporaries, AWriteInFlightIsNotALeftover) {
    // A sweep running while this process writes (a reload while a backup is being written)
    // leaves the write's temporary file alone, though it carries this process's id.
    TempDir dir;
    const fs::path target = dir.path() / "quarantined_users.json";
    const std::string text(256 * 1024, 'x');
    std::atomic<bool> done{false};
    std::string failure;
    std::thread writer([&] {
        try {
            for (int i = 0; i < 200; ++i) write_file_atomic(target, text);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done = true;
    });
    std::vector<fs::path> removed;
    while (!done) {
        for (const fs::path& path : remove_stale_temporaries(dir.path())) removed.push_back(path);
    }
    writer.join();
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(removed.empty()) << removed.front();
    EXPECT_EQ(read_file(target), text);
}

TEST(Temporaries, ATakenNameIsPassedOver) {
    TempDir dir;
    const fs::path target = dir.path() / "7_config.json";
    // The names the writes make are seen as they are created.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) GTEST_SKIP() << "inotify is not available";
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    write_file_atomic(target, "{}");
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    ASSERT_GT(got, 0);
    const auto* event = reinterpret_cast<const inotify_event*>(buffer);
    const std::string made = event->name;  // "7_config.json.<pid>.<counter>.tmp"
    const std::string prefix = target.filename().string() + "." + std::to_string(::getpid()) + ".";
    ASSERT_EQ(made.rfind(prefix, 0), 0u) << made;
    const unsigned long counter = std::stoul(made.substr(prefix.size()));

    // Leftovers of an earlier run with the same process id hold the next names.
    std::vector<fs::path> taken;
    for (unsigned long next = counter + 1; next <= counter + 3; ++next) {
        taken.push_back(dir.path() / temporary(target.filename().string(), ::getpid(), next));
        touch(taken.back());
    }
    ASSERT_NO_THROW(write_file_atomic(target, "{\"enabled\": true}"));
    EXPECT_EQ(read_file(target), "{\"enabled\": true}");
    for (const fs::path& path : taken) EXPECT_TRUE(fs::exists(path)) << path;  // not ours to remove here
}
