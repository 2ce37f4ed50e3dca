// The service's entry: the start-up steps in order, then wait for ever.
#include "config/config.h"
#include "dnssync/sync.h"
#include "proxy/proxy.h"
#include "util/cert.h"
#include "util/cli.h"
#include "util/log.h"
#include "util/memory.h"

#include <cerrno>
#include <csignal>
#include <memory>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace tarnwell;

// A peer that closes early must cost one write an EPIPE, not the process.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// Soft limit up to the hard one; a failure leaves the limit as it was.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(size_t(n));
  }
}

// Stores the path and loads the file; a file that cannot be loaded ends the process.
void loadConfiguration(const std::string& path) {
  if (path.empty()) return;
  auto withPath = std::make_shared<config::Config>(*config::cfgSnapshot());
  withPath->ConfigFile = path;
  config::publishConfig(std::move(withPath));
  if (auto loaded = config::loadConfig(path); !loaded)
    util::fatalf("[Config] 加载失败: %s", loaded.error().message().c_str());
}

// Only a test of the two files: the HTTPS listener loads them itself.
void testCertificatePair(const config::Config& c) {
  if (auto pair = util::loadCertPair(c.Cert, c.Key); !pair)
    util::logf("[Cert] 警告: %s", pair.error().message().c_str());
}

void startPeriodicSync(const config::Config& c) { dnssync::startSyncLoop(dnssync::syncInterval(c.Interval)); }

// The listeners: port 80 when SmartDNSIP is set, port 443 when Cert and Key
// both are, each announced by its "[Proxy] ... 监听" line before it starts.
// A port that cannot be opened is logged by the listener; start-up goes on.
void startListeners(const config::Config& c) {
  if (!c.SmartDNSIP.empty()) {
    util::logLine("[Proxy] HTTP 监听 :80");
    proxy::startHttpListener();
  }
  if (!c.Cert.empty() && !c.Key.empty()) {
    util::logLine("[Proxy] HTTPS 监听 :443");
    proxy::startHttpsListener(c.Cert, c.Key);
  }
}

// Start-up's thread has nothing left to do but give freed memory back.
[[noreturn]] void upkeepForever() {
  for (;;) util::MemoryUpkeep::process().run();
}

}  // namespace

int main(int argc, char** argv) {
  ignoreBrokenPipes();
  raiseOpenFileLimit();
  util::CliResult cli = util::parseCommandLine(argc, argv);
  if (cli.Kind != util::CliResult::Run) {
    writeStderr(cli.Output);
    return cli.ExitStatus;
  }
  loadConfiguration(cli.ConfigPath);
  // Held through start-up: once the periodic task runs, a re-read file may
  // publish another snapshot. The settings read below only change with a restart.
  const std::shared_ptr<const config::Config> started = config::cfgSnapshot();
  testCertificatePair(*started);
  dnssync::updateSmartDNS();
  startPeriodicSync(*started);
  startListeners(*started);
  util::logLine("=== 全部服务已启动 ===");
  upkeepForever();
}
