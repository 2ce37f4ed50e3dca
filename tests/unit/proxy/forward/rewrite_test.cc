/*
 * Checks what is sent on in each direction: rewriteRequest turns a client's request into the head
 * text for the target, and relayedAnswerHead filters the target's answer fields for the client.
 * Request tests build their input with clientRequest, then parse the resulting text back with
 * fieldsOf and pick out values with valuesOf, so they judge the bytes that would be sent and not
 * an inner structure. The last test covers leadsBackToService, which tells whether a target
 * address would reach the service itself.
 */
#include "proxy/forward/rewrite.h"
#include "proxy/forward/upstream.h"
#include "util/text.h"

#include <gtest/gtest.h>

namespace tarnwell::proxy {
namespace {

// Names are compared without regard to case and values keep their order, so a duplicate shows up
// as a second element and an empty result proves the field is absent.
std::vector<std::string> valuesOf(const HeaderFields& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : h) {
    if (util::iequals(f.Name, name)) out.emplace_back(f.Value);
  }
  return out;
}

// The fields of an outgoing head, in order, read back from its text.
HeaderFields fieldsOf(const OutgoingRequest& out) {
  HeaderFields fields;
  std::string_view head = out.Head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  // Skips the request line, which has no colon-separated name and would fail the check below.
  head.remove_prefix(head.find("\r\n") + 2);
  // Stops at the blank line that ends the head, where eol is 0. For "A: b c\r\n\r\n" the first eol
  // is 6, giving "A" and "b c"; removing 8 characters leaves "\r\n" and the loop ends.
  for (std::size_t eol; (eol = head.find("\r\n")) != 0 && eol != std::string_view::npos; head.remove_prefix(eol + 2)) {
    std::string_view line = head.substr(0, eol);
    auto colon = line.find(": ");
    EXPECT_NE(colon, std::string_view::npos) << line;
    fields.add(line.substr(0, colon), line.substr(colon + 2));
  }
  return fields;
}

// HostValue is set apart from the fields, so a test can give a Host field that disagrees with it
// and see which one is sent.
Request clientRequest(HeaderFields fields, std::string remote = "192.168.1.7:50123", std::string method = "GET") {
  Request r;
  r.Method = std::move(method);
  r.Target = "/a?b=1";
  r.HostValue = "nas.lan:8080";
  r.RemoteAddr = std::move(remote);
  r.Fields = std::move(fields);
  return r;
}

using V = std::vector<std::string>;

TEST(RewriteRequest, ForwardedForForms) {
  struct Case {
    const char* what;
    std::string remote;
    HeaderFields fields;
    V want;
  };
  const Case cases[] = {
      {"plain client", "192.168.1.7:50123", {}, {"192.168.1.7:50123, 192.168.1.7"}},
      {"IPv6 client", "[fe80::1]:443", {}, {"[fe80::1]:443, fe80::1"}},
      {"client-sent values replaced", "10.0.0.2:1", {{"X-Forwarded-For", "6.6.6.6"}, {"x-forwarded-for", "7.7.7.7"}},
       {"10.0.0.2:1, 10.0.0.2"}},
      {"named in Connection: address alone", "10.0.0.2:1", {{"Connection", "X-Forwarded-For"}}, {"10.0.0.2"}},
      {"remote without port: nothing appended", "10.0.0.2", {}, {"10.0.0.2"}},
  };
  for (const auto& c : cases) {
    auto out = rewriteRequest(clientRequest(c.fields, c.remote), 0, "fallback:80");
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(valuesOf(fieldsOf(*out), "X-Forwarded-For"), c.want) << c.what;
  }
}

TEST(RewriteRequest, HopByHopAndConnectionNamedHeadersRemoved) {
  // The second Connection value has blanks, a line end and empty elements around its names: it
  // must still yield X-Other, which then removes the field spelled "x-other". Content-Length 99
  // goes too, because the length passed in is 0 and the method is GET.
  auto out = rewriteRequest(clientRequest({{"Connection", "keep-alive, X-Custom"},
                                           {"Connection", " \tX-Other\r\n,,close"},
                                           {"X-Custom", "1"},
                                           {"x-other", "2"},
                                           {"Keep-Alive", "timeout=5"},
                                           {"Proxy-Connection", "keep-alive"},
                                           {"Proxy-Authorization", "Basic x"},
                                           {"Proxy-Authenticate", "x"},
                                           {"Transfer-Encoding", "chunked"},
                                           {"Trailer", "X-T"},
                                           {"Te", "gzip"},
                                           {"Upgrade", "websocket"},
                                           {"Host", "evil.example"},
                                           {"Content-Length", "99"},
                                           {"X-Kept", "yes"}}),
                            0, "fallback:80");
  ASSERT_TRUE(out);
  for (auto gone : {"Connection", "X-Custom", "X-Other", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
                    "Proxy-Authenticate", "Transfer-Encoding", "Trailer", "Te", "Upgrade", "Content-Length"}) {
    EXPECT_EQ(valuesOf(fieldsOf(*out), gone), V{}) << gone;
  }
  EXPECT_EQ(valuesOf(fieldsOf(*out), "X-Kept"), V{"yes"});
  // Host comes from HostValue, so the client's "evil.example" is not passed on.
  EXPECT_EQ(valuesOf(fieldsOf(*out), "Host"), V{"nas.lan:8080"});
  EXPECT_EQ(fieldsOf(*out)[0].Name, "Host");
  EXPECT_TRUE(out->UpgradeProtocol.empty());  // Upgrade without Connection: upgrade asks for nothing
}

TEST(RewriteRequest, TeTrailersAndUpgradeReAdded) {
  // Hop-by-hop fields are removed first and a few put back in reduced form: of Te only "trailers"
  // stays, in lower case; Connection is cut down to "Upgrade"; and of two Upgrade fields the first
  // one counts.
  auto out = rewriteRequest(clientRequest({{"Te", "gzip, Trailers"},
                                           {"Connection", "keep-alive, Upgrade"},
                                           {"Upgrade", "websocket"},
                                           {"Upgrade", "h2c"}}),
                            0, "");
  ASSERT_TRUE(out);
  EXPECT_EQ(valuesOf(fieldsOf(*out), "Te"), V{"trailers"});
  EXPECT_EQ(valuesOf(fieldsOf(*out), "Connection"), V{"Upgrade"});
  EXPECT_EQ(valuesOf(fieldsOf(*out), "Upgrade"), V{"websocket"});
  EXPECT_EQ(out->UpgradeProtocol, "websocket");
}

TEST(RewriteRequest, InvalidUpgradeProtocolRefused) {
  // The \x escape ends at "s", which is no hex digit, so the value holds a single control byte
  // with the value 1. The error message must show it escaped as the four characters \x01, not raw.
  auto out = rewriteRequest(clientRequest({{"Connection", "upgrade"}, {"Upgrade", "web\x01sock"}}), 0, "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message, "client tried to switch to invalid protocol \"web\\x01sock\"");
}

TEST(RewriteRequest, AcceptEncodingUserAgentAndFraming) {
  struct Case {
    const char* what;
    std::string method;
    HeaderFields fields;
    // The body length given to rewriteRequest; no value means it is unknown, and the body then
    // goes out chunked.
    std::optional<std::uint64_t> length;
    V acceptEncoding;
    bool addedGzip;
    V contentLength;
    V transferEncoding;
    V userAgent;
  };
  // gzip is asked for on the client's behalf unless it named an encoding itself, sent a Range, or
  // used HEAD, and AddedGzip records that. A length of 0 is written for POST but left out for GET
  // and HEAD. "tarnwell" stands in when the client gives no User-Agent.
  const Case cases[] = {
      {"bare GET", "GET", {}, 0, {"gzip"}, true, {}, {}, {"tarnwell"}},
      {"client's own encoding", "GET", {{"Accept-Encoding", "br"}, {"User-Agent", "curl/8"}}, 0, {"br"}, false, {}, {},
       {"curl/8"}},
      {"range request", "GET", {{"Range", "bytes=0-9"}}, 0, {}, false, {}, {}, {"tarnwell"}},
      {"HEAD", "HEAD", {}, 0, {}, false, {}, {}, {"tarnwell"}},
      {"POST with length", "POST", {{"Content-Length", "12"}}, 12, {"gzip"}, true, {"12"}, {}, {"tarnwell"}},
      {"empty POST keeps a length", "POST", {}, 0, {"gzip"}, true, {"0"}, {}, {"tarnwell"}},
      {"unknown length goes chunked", "PUT", {}, std::nullopt, {"gzip"}, true, {}, {"chunked"}, {"tarnwell"}},
  };
  for (const auto& c : cases) {
    auto out = rewriteRequest(clientRequest(c.fields, "1.2.3.4:5", c.method), c.length, "");
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(valuesOf(fieldsOf(*out), "Accept-Encoding"), c.acceptEncoding) << c.what;
    EXPECT_EQ(out->AddedGzip, c.addedGzip) << c.what;
    EXPECT_EQ(valuesOf(fieldsOf(*out), "Content-Length"), c.contentLength) << c.what;
    EXPECT_EQ(valuesOf(fieldsOf(*out), "Transfer-Encoding"), c.transferEncoding) << c.what;
    EXPECT_EQ(out->Chunked, !c.length.has_value()) << c.what;
    EXPECT_EQ(valuesOf(fieldsOf(*out), "User-Agent"), c.userAgent) << c.what;
  }
}

TEST(RewriteRequest, EmptyHostValueFallsBackToTarget) {
  Request r = clientRequest({});
  r.HostValue.clear();
  auto out = rewriteRequest(r, 0, "10.0.0.9:8080");
  ASSERT_TRUE(out);
  EXPECT_EQ(valuesOf(fieldsOf(*out), "Host"), V{"10.0.0.9:8080"});
}

TEST(RewriteRequest, HeadSerialisedAndBrokenFramingRefused) {
  Request ok = clientRequest({{"A", "b c"}});
  ok.Target = "/x?y";
  auto out = rewriteRequest(ok, 0, "");
  ASSERT_TRUE(out);
  // Only the start is compared, since fields added by the rewrite, such as User-Agent, come after
  // the client's own.
  EXPECT_TRUE(out->Head.starts_with("GET /x?y HTTP/1.1\r\nHost: nas.lan:8080\r\nA: b c\r\n")) << out->Head;
  struct Case {
    std::string method, target;
    HeaderFields fields;
  };
  // Each case would change how the target splits the head: a space in the method or target adds a
  // part to the request line, and a line end inside a value starts a field of its own. Such
  // requests are refused, not repaired.
  const Case bad[] = {
      {"GET", "/a b", {}},
      {"G ET", "/", {}},
      {"GET", "", {}},
      {"GET", "/", {{"X", "a\r\nInjected: 1"}}},
      {"GET", "/", {{"Bad Name", "v"}}},
      {"GET", "/", {{"", "v"}}},
  };
  for (const auto& c : bad) {
    Request r = clientRequest(c.fields, "1.2.3.4:5", c.method);
    r.Target = c.target;
    EXPECT_FALSE(rewriteRequest(r, 0, "")) << c.method << " " << c.target;
  }
}

// A client naming Host among its hop-by-hop fields still sends exactly one
// Host on; X-Forwarded-For named so is removed as asked.
TEST(RewriteRequest, ConnectionNamingHostKeepsTheOneHost) {
  auto out = rewriteRequest(clientRequest({{"Connection", "host, X-Forwarded-For"}, {"Host", "other"}}), 0, "");
  ASSERT_TRUE(out);
  EXPECT_EQ(valuesOf(fieldsOf(*out), "Host"), V{"nas.lan:8080"});
  // Only the part with the port is lost; the address alone is still added, as in the matching case
  // of ForwardedForForms.
  EXPECT_EQ(valuesOf(fieldsOf(*out), "X-Forwarded-For"), V{"192.168.1.7"});
}

TEST(AnswerHead, RelayedFields) {
  auto a = relayedAnswerHead({{"Content-Type", "text/html"},
                              {"Content-Length", "5"},
                              {"Connection", "close, X-Drop"},
                              {"X-Drop", "1"},
                              {"Keep-Alive", "x"},
                              {"Set-Cookie", "a=1"},
                              {"Set-Cookie", "b=2"}},
                             false, false);
  EXPECT_EQ(valuesOf(a.Fields, "Content-Length"), V{"5"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(valuesOf(a.Fields, "Set-Cookie"), (V{"a=1", "b=2"}));
  EXPECT_EQ(valuesOf(a.Fields, "X-Drop"), V{});
  EXPECT_EQ(valuesOf(a.Fields, "Connection"), V{});
  EXPECT_EQ(valuesOf(a.Fields, "Keep-Alive"), V{});
  EXPECT_FALSE(a.FlushEach);

  auto chunked = relayedAnswerHead({{"Transfer-Encoding", "chunked"},
                                    {"Content-Length", "5"},
                                    {"Trailer", "X-Sum, x-sum"},
                                    {"Trailer", "X-Time"}},
                                   true, false);
  // Several Trailer fields are merged into one and repeated names dropped without regard to case,
  // keeping the first spelling: "X-Sum, x-sum" and "X-Time" become "X-Sum, X-Time".
  EXPECT_EQ(valuesOf(chunked.Fields, "Trailer"), V{"X-Sum, X-Time"});
  // A chunked body is not measured by Content-Length, so the 5 must not reach the client.
  EXPECT_EQ(valuesOf(chunked.Fields, "Content-Length"), V{});
  EXPECT_EQ(valuesOf(chunked.Fields, "Transfer-Encoding"), V{});
  EXPECT_TRUE(chunked.FlushEach);

  // With the last argument true the gzip marking is removed, and with it the length of 40, which
  // would count compressed bytes and not those the client receives.
  auto gz = relayedAnswerHead({{"Content-Encoding", "gzip"}, {"Content-Length", "40"}}, false, true);
  EXPECT_EQ(valuesOf(gz.Fields, "Content-Encoding"), V{});
  EXPECT_EQ(valuesOf(gz.Fields, "Content-Length"), V{});
  EXPECT_TRUE(gz.FlushEach);

  // An event stream is flushed piece by piece even though its length is known. The media type has
  // to be recognised despite its capitals, the blanks around it and the charset parameter.
  auto events = relayedAnswerHead({{"Content-Type", " Text/Event-Stream ; charset=utf-8"}, {"Content-Length", "9"}},
                                  false, false);
  EXPECT_TRUE(events.FlushEach);
}

TEST(LoopGuard, AddressesThatLeadBack) {
  using asio::ip::make_address;
  struct Case {
    const char* addr;
    int port;
    bool back;
  };
  const Case cases[] = {
      {"127.0.0.1", 80, true},       {"127.8.9.10", 443, true},   {"::1", 443, true},
      {"0.0.0.0", 80, true},         {"::", 80, true},            {"::ffff:127.0.0.1", 80, true},
      {"127.0.0.1", 8080, false},    {"192.0.2.1", 80, false},    {"2001:db8::1", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leadsBackToService(tcp::endpoint(make_address(c.addr), std::uint16_t(c.port))), c.back) << c.addr;
  }
}

}  // namespace
}  // namespace tarnwell::proxy
