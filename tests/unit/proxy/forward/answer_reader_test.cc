#include "proxy/forward/answer_reader.h"

#include <gtest/gtest.h>

namespace tarnwell::proxy {
namespace {

TEST(AnswerHeadParse, WhatSmallDevicesSendAndWhatIsRefused) {
  struct Case {
    const char* What;
    std::string Bytes;
    bool HeadRequest;
    bool Ok;
    int Status;
    std::string Reason;
    AnswerBody Body;
    std::uint64_t Length;
    std::size_t Fields;
  };
  const Case cases[] = {
      {"ordinary", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", false, true, 200, "OK",
       AnswerBody::Length, 5, 2},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, true, 200, "", AnswerBody::Length, 0, 1},
      {"empty reason phrase", "HTTP/1.0 404 \r\n\r\n", false, true, 404, "", AnswerBody::UntilClose, 0, 0},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", false, true, 200, "OK", AnswerBody::Length, 2, 1},
      {"chunked beside a length: the coding decides",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n", false, true, 200, "OK",
       AnswerBody::Chunked, 0, 2},
      {"coding not ending in chunked: until close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, true,
       200, "OK", AnswerBody::UntilClose, 0, 1},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\n", false, true,
       200, "OK", AnswerBody::Length, 3, 2},
      {"HEAD answer has no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, true, 200, "OK",
       AnswerBody::None, 0, 1},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, true, 304, "Not Modified",
       AnswerBody::None, 0, 1},
      {"folded line joined", "HTTP/1.1 200 OK\r\nX-A: one\r\n  two\r\n\r\n", false, true, 200, "OK",
       AnswerBody::UntilClose, 0, 1},

      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, false, 0, "", AnswerBody::None, 0, 0},
      {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", false, false, 0, "", AnswerBody::None, 0, 0},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, false, 0, "", AnswerBody::None, 0, 0},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false, false, 0, "",
       AnswerBody::None, 0, 0},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false, 0, "", AnswerBody::None,
       0, 0},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", false, false, 0, "",
       AnswerBody::None, 0, 0},
      {"blank before the colon", "HTTP/1.1 200 OK\r\nX-A : b\r\n\r\n", false, false, 0, "", AnswerBody::None, 0, 0},
      {"control byte in a value", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 30), false, false, 0, "",
       AnswerBody::None, 0, 0},
      {"line without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false, false, 0, "", AnswerBody::None, 0, 0},
  };
  for (const auto& c : cases) {
    TargetHead h;
    auto took = parseAnswerHead(c.Bytes, c.HeadRequest, h);
    ASSERT_EQ(bool(took), c.Ok) << c.What << (took ? "" : ": " + took.error().Message);
    if (!took) continue;
    EXPECT_EQ(*took, c.Bytes.find("\n\n") != std::string::npos ? c.Bytes.find("\n\n") + 2 : c.Bytes.find("\r\n\r\n") + 4)
        << c.What;
    EXPECT_EQ(h.Status, c.Status) << c.What;
    EXPECT_EQ(h.Reason, c.Reason) << c.What;
    EXPECT_EQ(h.Body, c.Body) << c.What;
    EXPECT_EQ(h.Length, c.Length) << c.What;
    EXPECT_EQ(h.Fields.size(), c.Fields) << c.What;
  }
  TargetHead folded;
  ASSERT_TRUE(parseAnswerHead("HTTP/1.1 200 OK\r\nX-A: one\r\n  two\r\nX-B: c\r\n\r\n", false, folded));
  EXPECT_EQ(folded.Fields, (HeaderFields{{"X-A", "one two"}, {"X-B", "c"}}));
}

TEST(AnswerHeadParse, IncompleteHeadWaitsForMore) {
  const std::string full = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  for (std::size_t n = 0; n < full.size(); ++n) {
    TargetHead h;
    auto took = parseAnswerHead(std::string_view(full).substr(0, n), false, h);
    ASSERT_TRUE(took) << n;
    EXPECT_EQ(*took, 0u) << n;
  }
}

}  // namespace
}  // namespace tarnwell::proxy
