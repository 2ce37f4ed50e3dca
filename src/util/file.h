// Whole-file reading and writing, and a file's modification time. Files are
// never held open between calls.
#pragma once

#include "util/result.h"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwell::util {

// The whole file; errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> readFile(const std::string& path);

// Replaces the file's contents with `data`. A new file is created with mode
// 0644 (less the umask); an existing one is truncated and keeps its mode and
// owner. Errors read "open|write|close PATH: reason".
Result<void> writeFile(const std::string& path, std::string_view data);

// The modification time of the file at `path`, following symbolic links, to
// the nanosecond. Errors read "stat PATH: reason".
Result<std::chrono::system_clock::time_point> modTime(const std::string& path);

}  // namespace tarnwell::util
