// Collects what the process writes to standard error (the log) while alive.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarnwell::testing_support {

class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    if (file_) ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    if (file_) std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::string out;
    if (!file_) return out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

  // The complete lines so far, each without the logger's
  // "YYYY/MM/DD HH:MM:SS " stamp.
  std::vector<std::string> messages() const {
    std::string all = text();
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = all.substr(start, nl - start);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }

  // Standard error goes back where it went before; what was caught stays readable.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }

 private:
  std::FILE* file_;
  int saved_;
};

}  // namespace tarnwell::testing_support
