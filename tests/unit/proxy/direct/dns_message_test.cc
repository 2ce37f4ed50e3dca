#include "proxy/direct/dns_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarnwell::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DnsMessage, QueryWireBytes) {
  auto q = encodeDnsQuery("Example.com.", dnsTypeAAAA, 0xbeef);
  ASSERT_TRUE(q) << q.error().Message;
  const Bytes want = {
      0xbe, 0xef, 0x01, 0x00,  // id; RD only
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // 1 question, 1 additional
      7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
      0x00, 0x1c, 0x00, 0x01,  // AAAA IN
      0x00, 0x00, 0x29, 0x04, 0xd0,  // root, OPT, payload 1232
      0x00, 0x00, 0x00, 0x00,  // extended rcode, version, DO clear
      0x00, 0x00};  // no options
  EXPECT_EQ(*q, want);
}

TEST(DnsMessage, QueryWithoutTrailingDotIsTheSame) {
  auto a = encodeDnsQuery("a.b", dnsTypeA, 7);
  auto b = encodeDnsQuery("a.b.", dnsTypeA, 7);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(DnsMessage, IdsVary) {
  // 16 draws from a good source are all equal with probability 2^-240.
  const auto first = randomDnsId();
  bool differs = false;
  for (int i = 0; i < 16 && !differs; ++i) differs = randomDnsId() != first;
  EXPECT_TRUE(differs);
}

// A reply for "a.example." AAAA: flags QR RD RA AA, answers CNAME, AAAA,
// A, AAAA (IPv4-mapped), then a TXT in the authority section.
const Bytes replyWire = {
    0x12, 0x34, 0x85, 0x80, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
    1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0x00, 0x1c, 0x00, 0x01,
    // CNAME a.example -> b.example (compressed pointers)
    0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 1, 'b', 0xc0, 0x0e,
    // AAAA 2001:db8::1
    0xc0, 0x0c, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x10,
    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
    // A 192.0.2.7
    0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 192, 0, 2, 7,
    // AAAA ::ffff:198.51.100.1
    0xc0, 0x0c, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x10,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 1};

TEST(DnsMessage, ReplyFieldsAndAddressesInOrder) {
  auto r = decodeDnsReply(replyWire);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->Id, 0x1234);
  EXPECT_TRUE(r->Qr);
  EXPECT_TRUE(r->Aa);
  EXPECT_TRUE(r->Ra);
  EXPECT_FALSE(r->Tc);
  EXPECT_EQ(r->Rcode, 0);
  EXPECT_EQ(r->QName, "a.example.");
  EXPECT_EQ(r->AnswerCount, 4u);
  ASSERT_EQ(r->Addresses.size(), 3u);
  EXPECT_EQ(r->Addresses[0].Type, dnsTypeAAAA);
  EXPECT_EQ(r->Addresses[0].Address.to_string(), "2001:db8::1");
  EXPECT_EQ(r->Addresses[1].Type, dnsTypeA);
  EXPECT_EQ(r->Addresses[1].Address.to_string(), "192.0.2.7");
  EXPECT_EQ(r->Addresses[2].Address.to_string(), "::ffff:198.51.100.1");
  EXPECT_TRUE(r->hasAnswerOfType(dnsTypeA));
  EXPECT_TRUE(r->answers(0x1234, "A.EXAMPLE", dnsTypeAAAA));
  EXPECT_TRUE(r->answers(0x1234, "a.example.", dnsTypeAAAA));
  EXPECT_FALSE(r->answers(0x1235, "a.example", dnsTypeAAAA));
  EXPECT_FALSE(r->answers(0x1234, "b.example", dnsTypeAAAA));
  EXPECT_FALSE(r->answers(0x1234, "a.example", dnsTypeA));
}

TEST(DnsMessage, ReplyFlagsAndRcode) {
  // Header only: id 1, QR TC, rcode 3; no question.
  const Bytes wire = {0x00, 0x01, 0x82, 0x03, 0, 0, 0, 0, 0, 0, 0, 0};
  auto r = decodeDnsReply(wire);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Tc);
  EXPECT_FALSE(r->Aa);
  EXPECT_FALSE(r->Ra);
  EXPECT_EQ(r->Rcode, 3);
  EXPECT_FALSE(r->HasQuestion);
  EXPECT_FALSE(r->answers(1, "x", dnsTypeA));
}

TEST(DnsMessage, QueryIsNotAnAnswer) {
  auto q = encodeDnsQuery("a.example", dnsTypeA, 9);
  ASSERT_TRUE(q);
  auto r = decodeDnsReply(*q);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->answers(9, "a.example", dnsTypeA));
}

TEST(DnsMessage, GarbageIsRejected) {
  const Bytes shortHeader = {0x00, 0x01, 0x80};
  EXPECT_FALSE(decodeDnsReply(shortHeader));
  // Claims one answer that is not there.
  const Bytes missingAnswer = {0x00, 0x01, 0x80, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(decodeDnsReply(missingAnswer));
}

}  // namespace
}  // namespace tarnwell::proxy
