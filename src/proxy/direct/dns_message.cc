#include "proxy/direct/dns_message.h"

#include "util/text.h"

#include <ldns/ldns.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <random>

namespace tarnwell::proxy {
namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

struct CharFree {
  void operator()(char* p) const { std::free(p); }
};

std::string rdfText(const ldns_rdf* rdf) {
  std::unique_ptr<char, CharFree> s(ldns_rdf2str(rdf));
  return s ? std::string(s.get()) : std::string();
}

}  // namespace

std::uint16_t randomDnsId() {
  std::uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // The CSPRNG only fails when it cannot seed; fall back to the kernel's.
    thread_local std::random_device rd;
    id = static_cast<std::uint16_t>(rd());
  }
  return id;
}

util::Result<std::vector<std::uint8_t>> encodeDnsQuery(std::string_view name, std::uint16_t qtype,
                                                       std::uint16_t id) {
  ldns_rdf* owner = ldns_dname_new_frm_str(std::string(name).c_str());
  if (!owner) return util::Error("cannot marshal DNS message");
  PktPtr pkt(ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return util::Error("cannot marshal DNS message");
  ldns_pkt_set_id(pkt.get(), id);
  ldns_pkt_set_edns_udp_size(pkt.get(), static_cast<std::uint16_t>(dnsUdpPayload));
  ldns_pkt_set_edns_do(pkt.get(), false);

  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK || !wire) {
    std::free(wire);
    return util::Error("cannot marshal DNS message");
  }
  std::vector<std::uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

bool DnsReply::hasAnswerOfType(std::uint16_t qtype) const {
  for (const auto& a : Addresses)
    if (a.Type == qtype) return true;
  return false;
}

bool DnsReply::answers(std::uint16_t id, std::string_view name, std::uint16_t qtype) const {
  if (!Qr || Id != id || !HasQuestion || QType != qtype || QClass != dnsClassIN) return false;
  std::string_view q = QName;
  // Both sides may or may not spell the root label.
  if (!q.empty() && q.back() == '.') q.remove_suffix(1);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return util::iequals(q, name);
}

util::Result<DnsReply> decodeDnsReply(std::span<const std::uint8_t> wire) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, wire.data(), wire.size()) != LDNS_STATUS_OK || !raw)
    return util::Error("cannot unmarshal DNS message");
  PktPtr pkt(raw);

  DnsReply r;
  r.Id = ldns_pkt_id(raw);
  r.Qr = ldns_pkt_qr(raw);
  r.Tc = ldns_pkt_tc(raw);
  r.Aa = ldns_pkt_aa(raw);
  r.Ra = ldns_pkt_ra(raw);
  r.Rcode = static_cast<int>(ldns_pkt_get_rcode(raw)) | (int(ldns_pkt_edns_extended_rcode(raw)) << 4);

  const ldns_rr_list* qs = ldns_pkt_question(raw);
  if (qs && ldns_rr_list_rr_count(qs) > 0) {
    const ldns_rr* q = ldns_rr_list_rr(qs, 0);
    r.HasQuestion = true;
    r.QName = rdfText(ldns_rr_owner(q));
    r.QType = static_cast<std::uint16_t>(ldns_rr_get_type(q));
    r.QClass = static_cast<std::uint16_t>(ldns_rr_get_class(q));
  }

  const ldns_rr_list* an = ldns_pkt_answer(raw);
  r.AnswerCount = an ? ldns_rr_list_rr_count(an) : 0;
  for (std::size_t i = 0; i < r.AnswerCount; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(an, i);
    if (ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN || ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
    const auto* data = ldns_rdf_data(rd);
    const std::size_t size = ldns_rdf_size(rd);
    if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_A && size == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), data, 4);
      r.Addresses.push_back({dnsTypeA, boost::asio::ip::address_v4(b)});
    } else if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_AAAA && size == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), data, 16);
      r.Addresses.push_back({dnsTypeAAAA, boost::asio::ip::address_v6(b)});
    }
  }
  return r;
}

}  // namespace tarnwell::proxy
