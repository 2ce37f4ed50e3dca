// DNS messages of the direct-mode resolver: one query out, one reply in.
// The wire format is ldns's business; this file only says what goes in and
// what is read back.
#pragma once

#include "util/result.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::proxy {

inline constexpr std::uint16_t dnsTypeA = 1;
inline constexpr std::uint16_t dnsTypeAAAA = 28;
inline constexpr std::uint16_t dnsClassIN = 1;
// Advertised in the OPT record and the size of the receive buffer.
inline constexpr std::size_t dnsUdpPayload = 1232;

// A fresh identifier from the system's random source.
std::uint16_t randomDnsId();

// Wire bytes of a standard query: the given id, RD only, one question
// (name, qtype, IN) and one EDNS(0) OPT record (payload 1232, DO clear).
// Fails only for a name that cannot be written as a domain name.
util::Result<std::vector<std::uint8_t>> encodeDnsQuery(std::string_view name, std::uint16_t qtype,
                                                       std::uint16_t id);

struct DnsAnswer {
  std::uint16_t Type = 0;           // dnsTypeA or dnsTypeAAAA
  boost::asio::ip::address Address;
};

struct DnsReply {
  std::uint16_t Id = 0;
  bool Qr = false;  // a response
  bool Tc = false;  // truncated
  bool Aa = false;  // authoritative answer
  bool Ra = false;  // recursion available
  int Rcode = 0;    // with the extended bits of an OPT record folded in
  bool HasQuestion = false;
  std::string QName;  // presentation form with the trailing dot
  std::uint16_t QType = 0;
  std::uint16_t QClass = 0;
  std::size_t AnswerCount = 0;        // every record of the answer section
  std::vector<DnsAnswer> Addresses;   // its A and AAAA records in message order

  bool hasAnswerOfType(std::uint16_t qtype) const;
  // A response carrying this id and this question (name compared without
  // regard to ASCII case).
  bool answers(std::uint16_t id, std::string_view name, std::uint16_t qtype) const;
};

// Fails for a datagram that is not a well-formed DNS message.
util::Result<DnsReply> decodeDnsReply(std::span<const std::uint8_t> wire);

}  // namespace tarnwell::proxy
