/*
 * Checks how an HTTP answer from a target is read, first with parseAnswerHead on whole strings,
 * then with AnswerReader on bytes that arrive in pieces. The reader is driven in a fixed order:
 * bytes are copied into room() and reported with arrived(), head() is asked until it gives a head,
 * piece() until the body ends, and takeTrailers() comes last. feed() and drain() wrap the two
 * loops, and readHead() turns a whole run into one string, so that runs with different splits can
 * be compared. The last test holds the reader to its memory bound.
 */
#include "proxy/forward/answer_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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
  // Length is what frames the body, not what the header says: the HEAD and 304 rows declare 5 and
  // expect 0, and so does the chunked row that declares 99. Fields counts the header lines kept,
  // with a folded line as part of the one before it and a repeated Content-Length as two. The row
  // with a zero byte passes its size, since the string would otherwise end at that byte.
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
    // The result is the number of bytes up to and including the blank line. The first row gives 17
    // + 19 + 8 + 2 = 46 of its 51 bytes, leaving `hello`. The search for two bare LFs comes first
    // and finds nothing in rows with CRLF, where a CR stands between them.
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

// A success with 0 bytes taken means that more input is needed, which callers have to tell apart
// from an error. The loop covers each shorter prefix, down to the one lacking just the last LF.
TEST(AnswerHeadParse, IncompleteHeadWaitsForMore) {
  const std::string full = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  for (std::size_t n = 0; n < full.size(); ++n) {
    TargetHead h;
    auto took = parseAnswerHead(std::string_view(full).substr(0, n), false, h);
    ASSERT_TRUE(took) << n;
    EXPECT_EQ(*took, 0u) << n;
  }
}

// Hands `bytes` to the reader as reads from the target would, in pieces no
// larger than the room it offers.
void feed(AnswerReader& reader, std::string_view bytes) {
  while (!bytes.empty()) {
    // Asked for anew on each pass, because arrived() changes what is free. The loop moves on only
    // if at least one byte of room is offered.
    auto room = reader.room();
    std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    ASSERT_TRUE(reader.arrived({}, n));
    bytes.remove_prefix(n);
  }
}

// The body's pieces until it ends, more is needed, or the reader fails.
struct Drained {
  std::string Body;
  bool Ended = false;
  std::optional<std::string> Failure;
};
Drained drain(AnswerReader& reader) {
  Drained d;
  // piece() has four outcomes: an error, a null result when more input is needed, an empty piece
  // at the end of the body, and otherwise bytes to append. The count stops a reader that would
  // hand out pieces forever. If it returns with neither Ended nor Failure set, the caller can feed
  // more and drain again.
  for (int i = 0; i < 10000; ++i) {
    auto p = reader.piece();
    if (!p) {
      d.Failure = p.error().Message;
      break;
    }
    if (!*p) break;
    if ((*p)->empty()) {
      d.Ended = true;
      break;
    }
    d.Body.append(**p);
  }
  return d;
}

// What a reader makes of `bytes` arriving in the given pieces: the head it
// takes (past interim answers) and the bytes left after it, or its error.
std::string readHead(const std::vector<std::string_view>& pieces) {
  AnswerReader reader(false);
  const TargetHead* head = nullptr;
  for (std::string_view piece : pieces) {
    feed(reader, piece);
    if (head) continue;  // what follows the head stays in the buffer
    auto got = reader.head();
    if (!got) return "error: " + got.error().Message;
    // The pointer is used after later pieces have been fed, so the head has to stay valid in the
    // reader while its buffer grows.
    head = *got;
  }
  if (!head) return "incomplete";
  std::string out = std::to_string(head->Status) + " [" + head->Reason + "]";
  for (const auto& f : head->Fields) out.append(" ").append(f.Name).append("=").append(f.Value).append(";");
  // Indexed by the enum's value, so the order here has to match that of AnswerBody.
  const char* bodies[] = {"none", "length", "chunked", "until close"};
  out.append(" body ").append(bodies[int(head->Body)]).append(" ").append(std::to_string(head->Length));
  auto rest = reader.buffer().data();
  return out + " rest " + std::string(static_cast<const char*>(rest.data()), rest.size());
}

// However the head is split over arrivals, the reader takes it as from one
// write: each line once, at the arrival that completes it.
TEST(AnswerReader, HeadSplitAnywhereReadsAsOneWrite) {
  // The third entry has two interim answers, 100 and 103, which are passed over to reach the 204.
  // The 101 in the fourth is not passed over: it is the final head, and the bytes behind it belong
  // to the new protocol and stay in the buffer. The last four are malformed, one of them only
  // after an interim answer.
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\nX-A: one\r\n  two\r\n\tthree\r\nX-B: c\r\nContent-Length: 2\r\n\r\nhi",
      "HTTP/1.0 200\nContent-Length: 2\nX: y\r\n\nhi",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
      "HTTP/1.1 204 No Content\r\nX: 1\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x05hello",
      "HTTP/1.1 200 OK\r\nX-A: b\r\n folded\r\nbad line\r\nX-B: c\r\n\r\n",
      "HTTP/1.1 200 OK\r\n  folded first\r\n\r\n",
      "HTTP/1.1 2OO OK\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
  };
  for (const std::string& head : heads) {
    const std::string whole = readHead({head});
    // Without this, an entry that never completes would compare equal at every split and prove
    // nothing.
    ASSERT_NE(whole, "incomplete") << head;
    // Both ends are included: at 0 and at the full size one piece is empty, so head() is also
    // asked when nothing new has arrived.
    for (std::size_t split = 0; split <= head.size(); ++split) {
      std::string_view h = head;
      EXPECT_EQ(readHead({h.substr(0, split), h.substr(split)}), whole) << head << " split at " << split;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < head.size(); ++i) bytes.push_back(std::string_view(head).substr(i, 1));
    EXPECT_EQ(readHead(bytes), whole) << head << " byte by byte";
  }
  // What one write gives: the cases the table covers.
  EXPECT_EQ(readHead({heads[0]}), "200 [OK] X-A=one two three; X-B=c; Content-Length=2; body length 2 rest hi");
  EXPECT_EQ(readHead({heads[1]}), "200 [] Content-Length=2; X=y; body length 2 rest hi");
  EXPECT_EQ(readHead({heads[2]}), "204 [No Content] X=1; body none 0 rest ");
  EXPECT_EQ(readHead({heads[3]}),
            "101 [Switching Protocols] Upgrade=websocket; Connection=Upgrade; body none 0 rest \x81\x05hello");
  EXPECT_EQ(readHead({heads[4]}), "error: malformed answer from the target: malformed HTTP header line");
  EXPECT_EQ(readHead({heads[5]}), "error: malformed answer from the target: malformed HTTP header: folded first line");
  EXPECT_EQ(readHead({heads[6]}), "error: malformed answer from the target: malformed HTTP status code");
  EXPECT_EQ(readHead({heads[7]}), "error: malformed answer from the target: invalid Content-Length");
}

TEST(AnswerReader, ChunkedBodyAndTrailersOrADeclaredLength) {
  {
    AnswerReader reader(false);
    // The chunk extension after the 5 is dropped, and the sizes 5 and 6 give `hello` and ` world`.
    // The trailer follows the chunk of size 0, so it can be taken only after the body has been
    // drained.
    feed(reader, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                 "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n");
    auto head = reader.head();
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->Body, AnswerBody::Chunked);
    Drained d = drain(reader);
    EXPECT_FALSE(d.Failure) << *d.Failure;
    EXPECT_TRUE(d.Ended);
    EXPECT_EQ(d.Body, "hello world");
    HeaderFields trailers = reader.takeTrailers();
    ASSERT_EQ(trailers.size(), 1u);
    EXPECT_EQ((*trailers.begin()).Name, "X-Sum");
    EXPECT_EQ((*trailers.begin()).Value, "42");
  }
  {
    AnswerReader reader(false);
    feed(reader, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    auto head = reader.head();
    ASSERT_TRUE(head && *head);
    Drained d = drain(reader);
    EXPECT_TRUE(d.Ended);
    EXPECT_EQ(d.Body, "hello");
    EXPECT_EQ(reader.takeTrailers().size(), 0u);
  }
}

// A target whose chunk line or trailer section never ends makes the reader
// fail once about the head limit has arrived, without holding more.
TEST(AnswerReader, EndlessChunkLinesAndTrailersFailAtTheBound) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One start stops inside a chunk extension, the other inside a trailer value. The blocks fed
  // afterwards hold no line end, so neither line is ever completed.
  for (std::string start : {head + "5;ext=", head + "5\r\nhello\r\n0\r\nX-Trailer: "}) {
    AnswerReader reader(false);
    feed(reader, start);
    auto got = reader.head();
    ASSERT_TRUE(got && *got);
    const std::string block(64 * 1024, 'x');
    std::optional<std::string> failure;
    std::size_t sent = 0;
    // The cap makes a reader without a bound fail the check below instead of looping on.
    for (int i = 0; i < 64 && !failure; ++i) {  // at most 4 MiB
      feed(reader, block);
      sent += block.size();
      failure = drain(reader).Failure;
      // Tested after each block, so the buffer has to stay within the limit at every step and not
      // just when the failure comes.
      EXPECT_LE(reader.buffer().size(), kAnswerHeadLimit + block.size());
    }
    ASSERT_TRUE(failure) << start;
    // Blocks arrive whole and drain() runs after each, so the failure may show somewhat past the
    // limit; two blocks are the margin.
    EXPECT_LE(sent, kAnswerHeadLimit + 2 * block.size()) << start;
  }
}

}  // namespace
}  // namespace tarnwell::proxy
