// The process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message",
// local time, one whole line per call: a line that fits one atomic write
// goes out beside other such lines, a longer one alone.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tarnwell::util {

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Logger(int fd = 2, Clock clock = {});

  // Writes one line; a line feed is added unless the message ends with one.
  void write(std::string_view message);

 private:
  std::shared_mutex mu_;
  int fd_;
  Clock clock_;
};

// The line as written, for the given instant in local time.
std::string formatLogLine(std::chrono::system_clock::time_point t, std::string_view message);

Logger& logger();
void logLine(std::string_view message);
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs and ends the process with exit status 1. Only for a configuration that cannot be loaded.
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarnwell::util
