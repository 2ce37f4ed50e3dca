#include "util/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

namespace tarnwell::util {
namespace {

std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string out(size_t(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

}  // namespace

Logger::Logger(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {}

namespace {

// Appends the stamped line to `line`.
void appendLogLine(std::string& line, std::chrono::system_clock::time_point t, std::string_view message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // Local time changes only from one second to the next, so the stamp is
  // made once a second per thread rather than once a line.
  thread_local std::time_t stampSecs = -1;
  thread_local char stamp[80];
  thread_local int stampLen = 0;
  if (secs != stampSecs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    stampLen = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    stampSecs = secs;
  }
  line.reserve(line.size() + std::size_t(stampLen) + message.size() + 1);
  line.append(stamp, std::size_t(stampLen)).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
}

}  // namespace

std::string formatLogLine(std::chrono::system_clock::time_point t, std::string_view message) {
  std::string line;
  appendLogLine(line, t, message);
  return line;
}

void Logger::write(std::string_view message) {
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  // Every forwarded request writes a line: one buffer per thread, kept
  // unless a long line grew it.
  thread_local std::string line;
  line.clear();
  appendLogLine(line, now, message);
  // A line that fits one atomic write (pipes: PIPE_BUF; files: the kernel
  // keeps one write's bytes together) needs only a shared hold, so workers
  // logging at once do not queue on each other; a longer one, written
  // perhaps in parts, excludes every other writer.
  std::shared_lock<std::shared_mutex> shared(mu_, std::defer_lock);
  std::unique_lock<std::shared_mutex> exclusive(mu_, std::defer_lock);
  if (line.size() <= PIPE_BUF) shared.lock();
  else exclusive.lock();
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // nowhere left to report a broken log
    }
    p += n;
    left -= size_t(n);
  }
  if (line.capacity() > 16 * 1024) std::string().swap(line);
}

Logger& logger() {
  static Logger instance;
  return instance;
}

void logLine(std::string_view message) { logger().write(message); }

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  logger().write(msg);
}

void fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  logger().write(msg);
  std::_Exit(1);
}

}  // namespace tarnwell::util
