// The hosts file, resolv.conf and nsswitch.conf texts through their parsers.
#include "proxy/direct/system_files.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tarnwell;

namespace {
bool isAddress(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(text.substr(0, text.find('%'))), ec);
  return !ec;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Whatever the file holds, a lookup only ever gets address texts.
  auto hosts = proxy::parseHosts(text);
  for (const auto& [name, addrs] : hosts.ByName) {
    for (const auto& a : addrs) {
      if (!isAddress(a)) std::abort();
    }
  }

  auto conf = proxy::parseResolvConf(text, "router.home.lan");
  // The bounds a lookup relies on, and entries an error text can name.
  if (conf.Servers.empty() || conf.Servers.size() > 3) std::abort();
  if (conf.Ndots < 0 || conf.Ndots > 15 || conf.Attempts < 1 || conf.Timeout.count() < 1) std::abort();
  for (std::string_view s : conf.Servers) {
    if (!s.ends_with(":53")) std::abort();
    s.remove_suffix(3);
    if (s.starts_with("[") && s.ends_with("]")) s = s.substr(1, s.size() - 2);
    if (!isAddress(s)) std::abort();
  }
  for (const auto& d : conf.Search) {
    if (d.empty() || d.back() != '.') std::abort();
  }

  (void)proxy::parseNsswitchHosts(text);
  return 0;
}
