// Order of the addresses DNS gives for one name (RFC 6724 destination
// address selection) and their text forms.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarnwell::proxy {

// IPv4 in dotted decimal; IPv6 in RFC 5952 form (lower-case hex, the first
// longest run of two or more zero groups as "::"); an IPv4-mapped IPv6
// address as its IPv4 text. No zone.
std::string addressText(const boost::asio::ip::address& a);

struct SortCandidate {
  boost::asio::ip::address Dest;
  std::optional<boost::asio::ip::address> Source;  // none: unusable
};

// RFC 6724 section 6 with the default policy table of section 2.1, stable:
// destinations the rules cannot tell apart keep their order. Pure: the
// source addresses come with the candidates.
void sortByRfc6724(std::vector<SortCandidate>& candidates);

// The address the kernel would send from to `dest`: a UDP socket is
// connected to it (nothing is sent) and asked its local name.
std::optional<boost::asio::ip::address> sourceAddressFor(const boost::asio::ip::address& dest);

// Looks up each destination's source, sorts, and returns the texts.
std::vector<std::string> orderedAddressTexts(const std::vector<boost::asio::ip::address>& dests);

}  // namespace tarnwell::proxy
