// A forwarding target as a value: where forwarding connects and how it
// treats the other end of a TLS connection. Rule and fallback targets are
// parsed from their URL text once per published configuration (routes.h);
// DIRECT builds one from the address it found.
#pragma once

#include "util/result.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::proxy {

// What a TLS target's certificate must show.
enum class PeerCheck : std::uint8_t {
  None,     // anything: rule targets are the owner's own devices, mostly with self-made certificates
  Name,     // a chain to a trusted authority, made out to the name PeerName
  Address,  // a chain to a trusted authority, made out to the address PeerName
};

struct Target {
  bool Tls = false;                                  // "https"
  std::string Host;                                  // a name, or an address (IPv6 without brackets)
  std::uint16_t Port = 0;                            // 80 / 443 when the URL names none
  std::optional<boost::asio::ip::address> Address;  // Host as an IP literal: no lookup
  std::string Authority;                             // "host:port", IPv6 in brackets
  // TLS: the host the other end is known by. The handshake carries it as
  // the server name unless it is an address (RFC 6066 forbids one there);
  // unless Check is None the certificate must name it. Empty: no server name.
  std::string PeerName;
  PeerCheck Check = PeerCheck::None;
};

// The target a URL names; only scheme (letter case ignored), host and port
// are used. A failure names the text without its user information.
util::Result<Target> parseTarget(std::string_view url);

// "host:port", an IPv6 address in brackets.
std::string authorityOf(std::string_view host, std::uint16_t port);

}  // namespace tarnwell::proxy
