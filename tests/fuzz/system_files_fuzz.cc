// The hosts file, resolv.conf and nsswitch.conf texts through their parsers.
#include "proxy/direct/system_files.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto hosts = proxy::parseHosts(text);
  for (const auto& [name, addrs] : hosts.ByName) {
    // Every name the table holds gives its addresses back.
    if (addrs.empty() || proxy::hostsAddresses(hosts, name).empty()) std::abort();
  }

  auto conf = proxy::parseResolvConf(text, "router.home.lan");
  // The bounds the lookup relies on, whatever the file says.
  if (conf.Servers.empty() || conf.Servers.size() > 3) std::abort();
  if (conf.Ndots < 0 || conf.Ndots > 15 || conf.Attempts < 1 || conf.Timeout.count() < 1) std::abort();

  (void)proxy::parseNsswitchHosts(text);
  return 0;
}
