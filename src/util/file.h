// Whole-file reading and writing, and a file's modification time. Files are
// never held open between calls.
#pragma once

#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::util {

// The whole file; errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> readFile(const std::string& path);

// Replaces the file's contents with `data`. A new file is created with mode
// 0644 (less the umask); an existing one keeps its mode and owner, and a
// symbolic link stays a link to the file it names. Where it can, the text
// goes to a temporary file in the same directory, flushed to disk and
// renamed over the old one, so a full disk or a crash leaves the old text
// whole. Where that would lose something (a directory it may not write, an
// owner it cannot set, hard links, extended attributes, a file mounted over,
// a device), the file is truncated and written in place, and flushed before
// it is closed. Errors read "open|write|close PATH: reason" with the path as
// given; no temporary file is left after one.
Result<void> writeFile(const std::string& path, std::string_view data);

// What a file's status says about its contents: two equal stamps mean the
// file has almost certainly not been written in between.
struct FileStamp {
  std::chrono::system_clock::time_point ModTime;     // to the nanosecond
  std::chrono::system_clock::time_point ChangeTime;  // status change, moved by every write
  uint64_t Size = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;  // a file replaced by rename is another inode
  bool operator==(const FileStamp&) const = default;
};

// The status of the file at `path`, following symbolic links. Errors read
// "stat PATH: reason".
Result<FileStamp> fileStamp(const std::string& path);

}  // namespace tarnwell::util
