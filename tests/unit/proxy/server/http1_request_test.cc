#include "proxy/server/http1_request.h"

#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwell::proxy {
namespace {

namespace http = boost::beast::http;

// A head parsed and admitted as the server does it: the refusal status, or 0
// with the Host value and target the handler would see.
struct Verdict {
  int Status = 0;
  std::string Reason;
  std::string HostValue;
  std::string Target;
};

Verdict judge(const std::string& bytes) {
  Request req;
  HeaderFields trailers;
  RequestParser parser(req, trailers);
  boost::system::error_code ec;
  std::size_t used = parser.feed(boost::asio::buffer(bytes), ec);
  (void)used;
  if (ec && ec != http::error::need_more) {
    Refusal r = refusalForParseError(ec);
    return {r.Status, std::string(r.Reason), "", ""};
  }
  if (!parser.is_header_done()) return {-1, "incomplete", "", ""};
  Admission a = admitRequest(req, parser.Facts);
  if (a.Refused) return {a.Refused->Status, std::string(a.Refused->Reason), "", ""};
  return {0, "", a.HostValue.value_or(req.HostValue), a.Target.value_or(req.Target)};
}

TEST(Http1Admission, RefusalsAndAbsoluteForm) {
  const std::string big(kRequestFramingBudget, 'x');
  struct Case {
    const char* What;
    std::string Bytes;
    int Status;
    std::string Reason;
    std::string HostValue;
    std::string Target;
  };
  const Case cases[] = {
      {"plain", "GET /a?b HTTP/1.1\r\nHost: nas.lan:80\r\n\r\n", 0, "", "nas.lan:80", "/a?b"},
      {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0, "", "", "/"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 0, "", "a", "*"},
      {"absolute form names the host", "GET http://other.lan:81/p?q HTTP/1.1\r\nHost: a\r\n\r\n", 0, "",
       "other.lan:81", "/p?q"},
      {"absolute form without path", "GET http://other.lan HTTP/1.1\r\nHost: a\r\n\r\n", 0, "", "other.lan", "/"},
      {"CONNECT authority", "CONNECT nas.lan:443 HTTP/1.1\r\n\r\n", 0, "", "nas.lan:443", "nas.lan:443"},
      {"one chunked, any case", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  ChUnKeD \r\n\r\n", 0, "", "a", "/"},

      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header", "", ""},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "too many Host headers", "", ""},
      {"blank in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "malformed Host header", "", ""},
      {"non-ASCII Host", "GET / HTTP/1.1\r\nHost: \xC3\xA9\r\n\r\n", 400, "malformed Host header", "", ""},
      {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "malformed Host header", "", ""},
      {"relative target", "GET x/y HTTP/1.1\r\nHost: a\r\n\r\n", 400, "", "", ""},
      {"port not a number", "GET http://a:xx/ HTTP/1.1\r\nHost: a\r\n\r\n", 400, "", "", ""},
      {"blank in an absolute target", "GET http://a b/ HTTP/1.1\r\nHost: a\r\n\r\n", 400, "", "", ""},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "", "", ""},
      {"chunked and length", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400, "", "", ""},
      {"gzip and length", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", 400, "",
       "", ""},
      {"two differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400,
       "", "", ""},
      {"chunked twice in one field", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 501,
       "unsupported transfer encoding", "", ""},
      {"gzip before chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "unsupported transfer encoding", "", ""},
      {"identity before chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity, chunked\r\n\r\n", 501,
       "unsupported transfer encoding", "", ""},
      {"gzip alone", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "unsupported transfer encoding", "", ""},
      {"chunked in two fields", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "", "", ""},
      {"gzip field then chunked field", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       501, "unsupported transfer encoding", "", ""},
      {"bad request line", "HELLO\r\n\r\n", 400, "", "", ""},
      {"head past the budget", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", 431, "", "", ""},
      {"unfinished head past the budget", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big, 431, "", "", ""},
  };
  for (const auto& c : cases) {
    Verdict v = judge(c.Bytes);
    EXPECT_EQ(v.Status, c.Status) << c.What;
    EXPECT_EQ(v.Reason, c.Reason) << c.What;
    if (c.Status == 0) {
      EXPECT_EQ(v.HostValue, c.HostValue) << c.What;
      EXPECT_EQ(v.Target, c.Target) << c.What;
    }
  }
}

// Chunk-size lines, their extensions and trailers count against the budget
// the head shares, so no stream of them makes the parser wait for more.
TEST(Http1Admission, BodyFramingSharesTheBudget) {
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* What;
    std::string Body;
    bool Fails;
  };
  const std::string endless(kRequestFramingBudget, 'x');
  const Case cases[] = {
      {"ordinary chunks and trailers", "3;ext=1\r\nabc\r\n0\r\nX-Sum: 7\r\n\r\n", false},
      {"endless chunk extension", "3;" + endless, true},
      {"endless trailer section", "3\r\nabc\r\n0\r\nX-T: " + endless, true},
      {"many small trailers", [] {
         std::string t = "3\r\nabc\r\n0\r\n";
         while (t.size() < kRequestFramingBudget + 100) t += "X: y\r\n";
         return t;
       }(), true},
  };
  for (const auto& c : cases) {
    Request req;
    HeaderFields trailers;
    RequestParser parser(req, trailers);
    boost::system::error_code ec;
    std::size_t used = parser.feed(boost::asio::buffer(head), ec);
    ASSERT_EQ(used, head.size()) << c.What;
    ASSERT_TRUE(parser.is_header_done());
    parser.eager(true);
    // Fed as the session feeds it: what arrives joins what is still unparsed.
    char sink[64];
    std::string pending;
    std::size_t offered = 0;
    bool failed = false;
    for (int i = 0; i < 10000 && !parser.is_done(); ++i) {
      if (offered < c.Body.size()) {
        std::size_t n = std::min<std::size_t>(16384, c.Body.size() - offered);
        pending.append(c.Body, offered, n);
        offered += n;
      } else if (pending.empty()) {
        break;
      }
      parser.setDestination(boost::asio::buffer(sink));
      pending.erase(0, parser.feed(boost::asio::buffer(pending), ec));
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        failed = true;
        EXPECT_EQ(ec, http::error::header_limit) << c.What;
        break;
      }
      EXPECT_LE(pending.size(), kRequestFramingBudget + 16384) << c.What;
    }
    EXPECT_EQ(failed, c.Fails) << c.What;
  }
}

}  // namespace
}  // namespace tarnwell::proxy
