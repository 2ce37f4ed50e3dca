#include "backend.h"

#include "../unit/support/test_cert.h"
#include "bytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace tarnwell::e2e {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs `f` with the calling thread in network namespace `name`, then puts
// the thread back: a socket stays in the namespace it was made in.
template <class F>
bool inNetns(const std::string& name, F f) {
  if (name.empty()) {
    f();
    return true;
  }
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  bool entered = home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
  if (!entered) ADD_FAILURE() << "cannot enter network namespace " << name << ": " << std::strerror(errno);
  if (entered) {
    f();
    if (::setns(home, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot leave network namespace " << name;
  }
  if (home >= 0) ::close(home);
  if (there >= 0) ::close(there);
  return entered;
}

}  // namespace

Backend::Backend(Handler handler, const ListenAt& where) : handler_(std::move(handler)) { open(where); }

Backend::Backend(TlsHandler handler, const ListenAt& where) : tlsHandler_(std::move(handler)) {
  tls_.emplace(ssl::context::tls_server);
  test_support::useTestCert(*tls_);
  open(where);
}

Backend::~Backend() {
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
}

void Backend::open(const ListenAt& where) {
  boost::system::error_code ec;
  inNetns(where.Netns, [&] {
    tcp::endpoint ep(asio::ip::make_address(where.Address, ec), where.Port);
    if (!ec) acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  });
  if (ec || !acceptor_.is_open()) {
    ADD_FAILURE() << "backend on " << where.Address << ":" << where.Port << ": " << ec.message();
    acceptor_.close(ec);
    return;
  }
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ctx_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

asio::awaitable<void> Backend::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    ++connections_;
    if (tls_) asio::co_spawn(ctx_, serveTls(std::move(socket)), asio::detached);
    else asio::co_spawn(ctx_, handler_(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Backend::serveTls(tcp::socket socket) {
  ssl::stream<tcp::socket> s(std::move(socket), *tls_);
  auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await tlsHandler_(s);
}

asio::awaitable<std::string> readRequestHead(tcp::socket& s, std::string& buf) {
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
  if (ec) co_return std::string();
  std::string head = buf.substr(0, n);
  buf.erase(0, n);
  co_return head;
}

Backend::Handler answerWith(std::string raw) {
  return [raw = std::move(raw)](tcp::socket s) -> asio::awaitable<void> {
    std::string buf;
    std::string head = co_await readRequestHead(s, buf);
    if (head.empty()) co_return;
    co_await asio::async_write(s, asio::buffer(raw), kTuple);
  };
}

asio::awaitable<void> answerWithPattern(tcp::socket& s, std::size_t size, std::size_t block) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(size) + "\r\n\r\n";
  auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), kTuple);
  if (hec) co_return;
  std::vector<char> bytes(block);
  for (std::size_t i = 0; i < size / block; ++i) {
    fillPattern(bytes.data(), bytes.size(), i);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kTuple);
    if (ec) co_return;
  }
}

bool runClient(const std::function<asio::awaitable<void>(asio::io_context&)>& client, std::chrono::seconds limit) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, client(ctx), [&](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "client threw";
    done = true;
  });
  ctx.run_for(limit);
  return done;
}

}  // namespace tarnwell::e2e
