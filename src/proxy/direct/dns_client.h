// The direct-mode DNS client: A or AAAA queries over UDP to one server,
// tried as the resolver configuration says.
#pragma once

#include "proxy/direct/system_files.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::proxy {

namespace asio = boost::asio;

// Opens the socket of one exchange. `network` ("udp", or "tcp" for the
// second send after a truncated reply) and `address` (the configuration
// entry) say what the client asks for; the deadline is the try's.
using DnsDial = std::function<asio::awaitable<util::Result<asio::ip::udp::socket>>(
    std::string network, std::string address, std::chrono::steady_clock::time_point deadline)>;

// Whatever it is asked for: a UDP socket connected to `server`, within five
// seconds and the deadline. Fails with the dial's own error text.
asio::awaitable<util::Result<asio::ip::udp::socket>> dialDirectDNS(
    asio::ip::udp::endpoint server, std::string network, std::string address,
    std::chrono::steady_clock::time_point deadline);

struct DnsQueryError {
  std::string Reason;
  std::string Server;  // the configuration entry of the failing try
};

struct DnsQueryResult {
  std::vector<asio::ip::address> Addrs;  // A and AAAA records in message order
  std::optional<DnsQueryError> Err;
};

// One query for `fqdn` (with its trailing dot): attempts passes of one try
// per configuration entry, starting one entry further on per query with
// "rotate".
asio::awaitable<DnsQueryResult> queryName(std::shared_ptr<const ResolvConf> conf, std::string fqdn,
                                          std::uint16_t qtype, DnsDial dial);

// The A and the AAAA query for `fqdn`: at once, or in turn with
// single-request. Results in that order.
asio::awaitable<std::pair<DnsQueryResult, DnsQueryResult>> queryBothTypes(
    std::shared_ptr<const ResolvConf> conf, std::string fqdn, DnsDial dial);

}  // namespace tarnwell::proxy
