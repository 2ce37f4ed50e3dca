// A small origin server for the benchmarks: fixed answers over HTTP/1.1
// keep-alive, counting the connections it accepts. A request with
// "Connection: close" gets its answer and then the close from this side, as
// HTTP/1.1 asks of a server and as a real target does, so that TIME-WAIT lands
// where it would on a network.
//   /small   100-byte body            /big?n=BYTES  a body of n bytes (default 1 GiB)
//   /sse     an event stream: one event at once, the answer ends 200 ms later
//   POST /upload  reads the whole body (Content-Length or chunked) and only
//            then answers with its byte count
//   /stats   "connections=N requests=M uploaded=BYTES" (upload body bytes
//            counted as they arrive, so a reading during an upload shows
//            whether the body is passed on while it is still being sent)
#include "util/text.h"

#include <boost/asio.hpp>

#include <atomic>
#include <charconv>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
std::atomic<long> connections{0}, requests{0};
std::atomic<long long> uploaded{0};

// The value of the first field called `name` in a request head (start line
// and fields, no final blank line), if there is one.
std::optional<std::string_view> field(std::string_view head, std::string_view name) {
  using namespace tarnwell::util;
  for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    size_t start = pos + 2, end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) return trimOws(line.substr(colon + 1));
    pos = end;
  }
  return std::nullopt;
}

// Whether the request asks for the connection to end after its answer.
bool asksClose(std::string_view head) {
  auto v = field(head, "connection");
  return v && tarnwell::util::listsToken(*v, "close");
}

using Await = decltype(asio::as_tuple(asio::use_awaitable));
constexpr Await kAwait = asio::as_tuple(asio::use_awaitable);

// Reads more of the stream onto the end of buf; false at its end or on error.
asio::awaitable<bool> fill(tcp::socket& s, std::string& buf) {
  constexpr size_t kPiece = 64 * 1024;
  size_t had = buf.size();
  buf.resize(had + kPiece);
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + had, kPiece), kAwait);
  buf.resize(had + (ec ? 0 : n));
  co_return !ec;
}

// Reads and drops `n` body bytes, the ones already in buf first; false if the
// stream ends before them.
asio::awaitable<bool> skipBody(tcp::socket& s, std::string& buf, unsigned long long n, unsigned long long& got) {
  size_t have = size_t(std::min<unsigned long long>(n, buf.size()));
  buf.erase(0, have);
  n -= have;
  got += have;
  uploaded += have;
  std::vector<char> scratch(256 * 1024);
  while (n > 0) {
    size_t want = size_t(std::min<unsigned long long>(n, scratch.size()));
    auto [ec, m] = co_await s.async_read_some(asio::buffer(scratch.data(), want), kAwait);
    if (ec) co_return false;
    n -= m;
    got += m;
    uploaded += m;
  }
  co_return true;
}

// Reads a whole request body framed by Content-Length or by chunks (trailers
// dropped); its byte count, or nothing if the stream ended or the framing is
// broken.
asio::awaitable<std::optional<unsigned long long>> readBody(tcp::socket& s, std::string& buf, std::string_view head) {
  unsigned long long got = 0;
  auto coding = field(head, "transfer-encoding");
  if (!coding || !tarnwell::util::listsToken(*coding, "chunked")) {
    unsigned long long length = 0;
    if (auto v = field(head, "content-length")) std::from_chars(v->data(), v->data() + v->size(), length);
    bool whole = co_await skipBody(s, buf, length, got);
    if (!whole) co_return std::nullopt;
    co_return got;
  }
  for (;;) {
    size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      bool more = co_await fill(s, buf);
      if (!more) co_return std::nullopt;
    }
    unsigned long long size = 0;
    auto [end, err] = std::from_chars(buf.data(), buf.data() + eol, size, 16);
    if (err != std::errc()) co_return std::nullopt;
    buf.erase(0, eol + 2);
    if (size == 0) break;
    bool whole = co_await skipBody(s, buf, size, got);
    if (!whole) co_return std::nullopt;
    while (buf.size() < 2) {  // the CRLF after the chunk's data
      bool more = co_await fill(s, buf);
      if (!more) co_return std::nullopt;
    }
    buf.erase(0, 2);
  }
  // Trailer fields, if any, up to the blank line.
  for (;;) {
    size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      bool more = co_await fill(s, buf);
      if (!more) co_return std::nullopt;
    }
    buf.erase(0, eol + 2);
    if (eol == 0) co_return got;
  }
}

asio::awaitable<void> serve(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  std::string buf;
  std::vector<char> chunk(64 * 1024, 'x');
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char tmp[4096];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buf.append(tmp, n);
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    ++requests;
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string answer;
    if (path == "/small") {
      answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a');
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    } else if (path.rfind("/big", 0) == 0) {
      unsigned long long total = 1ull << 30;
      if (auto q = path.find("n="); q != std::string::npos)
        std::from_chars(path.data() + q + 2, path.data() + path.size(), total);
      answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      while (total > 0) {
        size_t piece = total < chunk.size() ? size_t(total) : chunk.size();
        auto [ec2, m] = co_await asio::async_write(s, asio::buffer(chunk.data(), piece), asio::as_tuple(asio::use_awaitable));
        if (ec2) co_return;
        total -= piece;
      }
    } else if (path == "/upload") {
      if (auto expect = field(head, "expect"); expect && tarnwell::util::iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(kContinue), kAwait);
        if (ec) co_return;
      }
      auto got = co_await readBody(s, buf, head);
      if (!got) co_return;
      std::string body = std::to_string(*got) + "\n";
      answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(answer), kAwait);
      if (ec) co_return;
    } else if (path == "/sse") {
      answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
               "c\r\ndata: hello\n\r\n";
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(200));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      auto [ec2, m] = co_await asio::async_write(s, asio::buffer(std::string("0\r\n\r\n")), asio::as_tuple(asio::use_awaitable));
      if (ec2) co_return;
    } else {
      std::string body = "connections=" + std::to_string(connections.load()) + " requests=" + std::to_string(requests.load()) +
                         " uploaded=" + std::to_string(uploaded.load()) + "\n";
      answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    if (asksClose(head)) co_return;  // the socket closes here, this side first
  }
}

asio::awaitable<void> listen(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    ++connections;
    asio::co_spawn(acc.get_executor(), serve(std::move(s)), [](std::exception_ptr) {});
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDR:PORT [threads]\n", argv[0]);
    return 2;
  }
  std::string a = argv[1];
  auto colon = a.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(a.substr(0, colon)), static_cast<unsigned short>(std::atoi(a.c_str() + colon + 1)));
  int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  asio::io_context io;
  tcp::acceptor acc(io, ep);
  asio::co_spawn(io, listen(acc), [](std::exception_ptr) {});
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
}
