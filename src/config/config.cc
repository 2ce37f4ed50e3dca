#include "config/config.h"

#include "util/published.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwell::config {
namespace {

util::Published<Config>& current() {
  static util::Published<Config> published;
  return published;
}

util::Result<std::string> readWholeFile(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::sysError("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return util::sysError("read", path, err);
    }
  }
  ::close(fd);
  return util::Result<std::string>(boost::system::in_place_value, std::move(data));
}

}  // namespace

std::shared_ptr<const Config> cfgSnapshot() { return current().load(); }

const Config& cfg() { return *current().load(); }

void publishConfig(std::shared_ptr<const Config> c) { current().store(std::move(c)); }

util::Result<void> loadConfig(const std::string& path) {
  auto bytes = readWholeFile(path);
  if (!bytes) return bytes.error();
  // Decoded onto a copy: a document that fails halfway leaves the current
  // configuration as it was.
  auto next = std::make_shared<Config>(*cfgSnapshot());
  if (auto r = decodeConfig(*bytes, *next); !r) return r.error();
  publishConfig(std::move(next));
  return {};
}

}  // namespace tarnwell::config
