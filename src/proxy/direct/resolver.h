// Direct-mode name resolution: the hosts file and DNS through one fixed
// public resolver, never the machine's own name servers.
#pragma once

#include "util/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::proxy {

// The only DNS server direct mode ever queries.
inline constexpr std::string_view directDNSServer = "1.1.1.1:53";

boost::asio::ip::udp::endpoint directDNSEndpoint();

struct ResolverSettings {
  boost::asio::ip::udp::endpoint Server = directDNSEndpoint();
  std::string HostsPath = "/etc/hosts";
  std::string ResolvConfPath = "/etc/resolv.conf";
  std::string NsswitchPath = "/etc/nsswitch.conf";
};

struct LookupResult {
  std::vector<std::string> Addrs;  // address texts, best first
  std::optional<util::Error> Err;  // "lookup HOST[ on ENTRY]: reason"
};

// All addresses of `host`. No error and no address is a possible outcome
// (".onion", or a hosts-only switch without an entry).
boost::asio::awaitable<LookupResult> lookupHost(std::string host, ResolverSettings settings);

// Pure parts, exposed for tests.
bool isIPv4Literal(std::string_view s);
bool isDomainName(std::string_view s);
std::vector<std::string> candidateNames(std::string_view host, int ndots, const std::vector<std::string>& search);

}  // namespace tarnwell::proxy
