/*
 * Turns a target's URL text into a Target value, or an error. The scheme is settled first because
 * the default port depends on it, and authorityOf joins host and port once both are known. Check
 * keeps its default, None.
 */
#include "proxy/target.h"

#include "util/text.h"
#include "util/url.h"

#include <boost/url/parse.hpp>

namespace tarnwell::proxy {

std::string authorityOf(std::string_view host, std::uint16_t port) {
  std::string out;
  // Only an IPv6 address has a colon here, so "::1" with port 443 gives "[::1]:443"; brackets
  // already present would be doubled.
  const bool v6 = host.find(':') != std::string_view::npos;
  // Eight spare characters cover two brackets, the colon and five port digits.
  out.reserve(host.size() + 8);
  if (v6) out.append("[").append(host).append("]");
  else out.append(host);
  out.append(":").append(std::to_string(port));
  return out;
}

util::Result<Target> parseTarget(std::string_view text) {
  // Error texts name the target without its user information.
  auto named = [text] { return util::quote(util::withoutUserinfo(text)); };
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return util::Error("parse " + named() + ": " + parsed.error().message());
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  util::asciiLowerInPlace(scheme);
  Target t;
  // A relative reference parses too, but its empty scheme is refused here.
  if (scheme == "https") t.Tls = true;
  else if (scheme != "http") return util::Error("unsupported protocol scheme " + util::quote(scheme));
  auto type = u.host_type();
  if (type == boost::urls::host_type::ipvfuture) return util::Error("unsupported address in " + named());
  t.Host = u.host_address();
  if (t.Host.empty()) return util::Error("no host in target " + named());
  const bool literal = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
  if (literal) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(t.Host, ec);
    if (!ec) t.Address = a;
  }
  std::string_view port = u.port();
  if (port.empty()) {
    t.Port = t.Tls ? 443 : 80;
  } else {
    unsigned long n = 0;
    for (char c : port) {
      n = n * 10 + unsigned(c - '0');  // the grammar allows digits only
      // Checking after each digit keeps n at 655359 or less, so a long digit string cannot
      // overflow it.
      if (n > 65535) return util::Error("invalid port " + util::quote(port) + " in target " + named());
    }
    t.Port = std::uint16_t(n);
  }
  t.Authority = authorityOf(t.Host, t.Port);
  // Server name only for a name: RFC 6066 forbids an address there.
  if (t.Tls && !literal) t.PeerName = t.Host;
  return t;
}

}  // namespace tarnwell::proxy
