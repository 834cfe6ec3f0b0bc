#pragma once
// File work that must not block the event loop runs in a worker thread with the GIL released.
#include <filesystem>
#include <string>

#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::core {

Task<void> write_file_async(std::filesystem::path path, std::string text);
Task<std::string> read_file_async(std::filesystem::path path);

}  // namespace qm::core
