// Long answers of declared length between plain sockets go through the
// splice relay (target socket, pipe, client socket): its ends, good and bad.
#include "backend.h"
#include "bytes.h"
#include "service_under_test.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

namespace tarnwell::e2e {
namespace {

using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers GET /big with `Size` patterned bytes of declared length, anything
// else with "ok"; keeps count of the body bytes it got out and whether its
// connection ended early. With `HoldAfter` set, it sends no more than that
// and waits for the service to close the connection.
struct BigTarget {
  std::size_t Size;
  std::size_t HoldAfter = 0;
  std::atomic<std::size_t> Written{0};
  std::atomic<bool> Ended{false}, Failed{false};

  asio::awaitable<void> serve(tcp::socket s) {
    std::string buf;
    std::string head = co_await readRequestHead(s, buf);
    if (head.rfind("GET /big ", 0) != 0) {
      std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
      co_await asio::async_write(s, asio::buffer(ok), kTuple);
      co_return;
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(Size) + "\r\n\r\n";
    auto [hec, hn] = co_await asio::async_write(s, asio::buffer(answer), kTuple);
    std::vector<char> block(1 << 20);
    std::size_t end = HoldAfter ? HoldAfter : Size;
    for (std::size_t at = 0; !hec && at < end && !Failed; at += block.size()) {
      std::size_t n = std::min(block.size(), end - at);
      fillPattern(block.data(), n, at / block.size());
      auto [ec, m] = co_await asio::async_write(s, asio::buffer(block.data(), n), kTuple);
      Written += m;
      Failed = bool(ec);
    }
    if (HoldAfter && !Failed) {
      char byte;
      auto [ec, m] = co_await s.async_read_some(asio::buffer(&byte, 1), kTuple);
      Failed = bool(ec);
    }
    Ended = true;
  }
};

class Splice : public ServiceUnderTest {
 protected:
  void startFor(std::uint16_t port) {
    start(R"({"smartdns_ip": "127.0.0.1", "rules": [{"host": "app.lan", "target": "http://127.0.0.1:)" +
          std::to_string(port) + R"("}]})");
    ASSERT_TRUE(waitForPort(80)) << ::testing::PrintToString(messages());
  }
  // A new client connection that has asked for the big body; -1 (and a
  // failure added) when it could not.
  static int askForBig() {
    int fd = connectLoopback(80);
    const std::string get = "GET /big HTTP/1.1\r\nHost: app.lan\r\nAccept-Encoding: identity\r\n\r\n";
    if (fd >= 0 && ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == ssize_t(get.size())) return fd;
    ADD_FAILURE() << "could not ask for the big body";
    if (fd >= 0) ::close(fd);
    return -1;
  }
};

// Reads one whole answer off `fd`, its body framed by Content-Length; the
// head, and the body hashed into `sha`.
std::string readAnswer(int fd, std::string& rest, Sha256& sha, std::size_t& bodyBytes) {
  char buf[65536];
  std::size_t end;
  while ((end = rest.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    rest.append(buf, std::size_t(n));
  }
  std::string head = rest.substr(0, end + 4);
  rest.erase(0, end + 4);
  auto at = head.find("Content-Length: ");
  std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  bodyBytes = 0;
  for (;;) {
    std::size_t take = std::min(length - bodyBytes, rest.size());
    sha.add(rest.data(), take);
    bodyBytes += take;
    rest.erase(0, take);
    if (bodyBytes == length) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    rest.append(buf, std::size_t(n));
  }
  return head;
}

// A spliced body ends the answer exactly: the next request on the same
// connection is read and answered.
TEST_F(Splice, KeepAliveRequestAfterASplicedBody) {
  BigTarget target{8u << 20};
  Backend backend([&](tcp::socket s) { return target.serve(std::move(s)); });
  startFor(backend.port());
  int fd = askForBig();
  ASSERT_GE(fd, 0);
  std::string rest;
  Sha256 got;
  std::size_t bodyBytes = 0;
  std::string head = readAnswer(fd, rest, got, bodyBytes);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_EQ(bodyBytes, target.Size);
  EXPECT_EQ(got.hex(), patternDigest(target.Size, 1 << 20));

  const std::string next = "GET /small HTTP/1.1\r\nHost: app.lan\r\n\r\n";
  ASSERT_EQ(::send(fd, next.data(), next.size(), MSG_NOSIGNAL), ssize_t(next.size()));
  Sha256 small;
  head = readAnswer(fd, rest, small, bodyBytes);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(bodyBytes, 2u);
  EXPECT_EQ(rest, "");
  ::close(fd);
  EXPECT_EQ(backend.connections(), 2);
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{});
}

// A client that leaves in the middle of a spliced body ends the relay,
// whether the relay waits on the client (a fast target) or on the target (one
// that has stopped sending): the target's connection is closed long before
// its body is all out, nothing is logged, and the service serves the next
// client.
TEST_F(Splice, ClientLeavingMidBodyEndsTheRelay) {
  for (std::size_t holdAfter : {std::size_t(0), std::size_t(4u << 20)}) {
    SCOPED_TRACE(holdAfter ? "target holding" : "target fast");
    BigTarget target{1u << 30, holdAfter};
    Backend backend([&](tcp::socket s) { return target.serve(std::move(s)); });
    startFor(backend.port());
    int fd = askForBig();
    ASSERT_GE(fd, 0);
    // 4 MiB of the body: with the target holding, all it sent, so the
    // relay waits on the target when the client leaves.
    std::string got;
    char buf[65536];
    for (std::size_t end; (end = got.find("\r\n\r\n")) == std::string::npos || got.size() - end - 4 < (4u << 20);) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, std::size_t(n));
    }
    ::close(fd);  // a reset when bytes are left unread
    ASSERT_TRUE(waitUntil([&] { return target.Ended.load(); })) << target.Written.load() << " bytes written";
    EXPECT_TRUE(target.Failed);
    EXPECT_LT(target.Written.load(), target.Size / 4);
    EXPECT_EQ(exchangeRaw(80, "GET /small HTTP/1.1\r\nHost: app.lan\r\nConnection: close\r\n\r\n").substr(0, 17),
              "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(proxyErrors(), std::vector<std::string>{});
    stop();
  }
}

}  // namespace
}  // namespace tarnwell::e2e
