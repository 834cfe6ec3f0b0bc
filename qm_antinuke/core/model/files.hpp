#pragma once
// Whole-file reads and crash-safe writes. A write goes to a fresh temporary name in the same
// directory and is renamed over the target, so readers never see a partial file and
// overlapping writers never mix their texts: the last rename wins whole.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::model {

// Errors carry the text Python's OSError would show: "[Errno 2] No such file or directory: 'x'".
// The error number and file name are kept too, so that the error can reach Python as the
// OSError it stands for (0 and empty where the text is all there is).
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
    FileError(int code, std::string reason, std::string file)
        : std::runtime_error("[Errno " + std::to_string(code) + "] " + reason + ": '" + file + "'"),
          error_number(code), strerror(std::move(reason)), filename(std::move(file)) {}
    int error_number = 0;
    std::string strerror;
    std::string filename;
};

std::string read_file(const std::filesystem::path& path);
// The new file takes the mode of the file it replaces (a new one: 0644 less the umask). A
// temporary name already taken is passed over for the next one.
void write_file_atomic(const std::filesystem::path& path, std::string_view text);

// Removes the temporary files that an interrupted write left in `dir` and answers their
// paths. Only names write_file_atomic makes are touched: those of this process's id that it is
// not writing now (an earlier run with the same id left them), and those of processes that no
// longer run. Another running process sharing the directory may still be writing its own.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& dir);

// Copies an unreadable file aside ("<name>.unreadable-<local time>", with its mode) so that a
// later save cannot destroy what it held. Returns the side path. The copy is written under a
// temporary name and renamed: when it fails (a full disk) no side file is left, and the error
// (a FileError naming `path`; ENOENT when there is no file to keep) is thrown.
std::filesystem::path keep_aside(const std::filesystem::path& path);

// The local time as "%Y%m%d-%H%M%S" for side names.
std::string local_stamp();

}  // namespace qm::model
