// Captures what the process-wide logger writes to standard error while in
// scope, and hands back the messages without their time stamps.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarnwell::testing {

class LogCapture {
 public:
  LogCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    if (file_) ::dup2(fileno(file_), 2);
  }
  ~LogCapture() { restore(); if (file_) std::fclose(file_); }

  // The messages so far, one per line, with the "YYYY/MM/DD HH:MM:SS " prefix cut.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    if (!file_) return out;
    std::string all;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(fileno(file_), buf, sizeof buf, at)) > 0) {
      all.append(buf, size_t(n));
      at += n;
    }
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = all.substr(start, nl - start);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace tarnwell::testing
