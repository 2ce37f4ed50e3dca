#include "proxy/server/listener.h"

#include "../../support/stderr_capture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <thread>

namespace tarnwell::proxy {
namespace {

using asio::ip::tcp;

TEST(AcceptBackoff, DoublesFrom5msCappedAt1s) {
  const char* want[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s", "1s"};
  for (int n = 1; n <= 11; ++n) EXPECT_EQ(formatDelay(acceptBackoff(n)), want[n - 1]) << n;
  EXPECT_EQ(acceptBackoff(1000), std::chrono::seconds(1));
}

TEST(AcceptBackoff, TemporaryErrors) {
  using boost::system::error_code;
  EXPECT_TRUE(isTemporaryAcceptError(error_code(EMFILE, boost::system::system_category())));
  EXPECT_TRUE(isTemporaryAcceptError(error_code(ENFILE, boost::system::system_category())));
  EXPECT_TRUE(isTemporaryAcceptError(error_code(ECONNABORTED, boost::system::system_category())));
  EXPECT_FALSE(isTemporaryAcceptError(error_code(EBADF, boost::system::system_category())));
  EXPECT_FALSE(isTemporaryAcceptError(asio::error::operation_aborted));
}

// A free port, held for the test by a socket bound to it that never
// listens: nothing else gets it, and the listener binds beside it as it
// would beside a socket in TIME-WAIT (SO_REUSEADDR on both).
class HeldPort {
 public:
  HeldPort() {
    boost::system::error_code ec;
    holder_.open(tcp::v6(), ec);
    if (!ec) holder_.set_option(asio::ip::v6_only(false), ec);
    bool v6 = !ec;
    if (!v6) {
      holder_.close(ec);
      holder_.open(tcp::v4());
    }
    holder_.set_option(tcp::acceptor::reuse_address(true));
    holder_.bind(tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), 0));
    port_ = holder_.local_endpoint().port();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context ctx_;
  tcp::acceptor holder_{ctx_};
  std::uint16_t port_ = 0;
};

struct Workers {
  asio::io_context a{1}, b{1};
  std::vector<asio::io_context*> list{&a, &b};
  std::vector<std::thread> threads;
  void run() {
    for (auto* c : list) threads.emplace_back([c] { c->run_for(std::chrono::seconds(10)); });
  }
  ~Workers() {
    for (auto* c : list) c->stop();
    for (auto& t : threads) t.join();
  }
};

// Serves each connection by writing "ok" and closing.
ServeConnection sayOk(std::atomic<int>& served) {
  return [&served](tcp::socket s) -> asio::awaitable<void> {
    ++served;
    co_await asio::async_write(s, asio::buffer("ok", 2), asio::as_tuple(asio::use_awaitable));
  };
}

std::string fetch(const tcp::endpoint& ep) {
  asio::io_context ctx;
  tcp::socket s(ctx);
  s.connect(ep);
  std::string got(2, '\0');
  boost::system::error_code ec;
  asio::read(s, asio::buffer(got), ec);
  return ec ? "" : got;
}

TEST(Listener, ServesIPv4AndIPv6) {
  Workers w;
  std::atomic<int> served{0};
  HeldPort held;
  std::uint16_t port = held.port();
  ASSERT_TRUE(startListenerOn(port, sayOk(served), w.list));
  w.run();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fetch({asio::ip::make_address("127.0.0.1"), port}), "ok");
  EXPECT_EQ(fetch({asio::ip::make_address("::1"), port}), "ok");
  EXPECT_EQ(served.load(), 9);
}

// Probes go out on every accepted connection after 15 s of silence, every
// 15 s, nine times: a client that vanished without a word (a phone leaving
// the Wi-Fi) frees its connection after about two and a half minutes.
TEST(Listener, AcceptedConnectionsInheritKeepAliveProbes) {
  Workers w;
  std::atomic<int> keepAlive{-1}, idle{-1}, interval{-1}, count{-1};
  ServeConnection look = [&](tcp::socket s) -> asio::awaitable<void> {
    auto get = [&s](int level, int name) {
      int v = -1;
      socklen_t len = sizeof v;
      return ::getsockopt(s.native_handle(), level, name, &v, &len) == 0 ? v : -2;
    };
    keepAlive = get(SOL_SOCKET, SO_KEEPALIVE);
    idle = get(IPPROTO_TCP, TCP_KEEPIDLE);
    interval = get(IPPROTO_TCP, TCP_KEEPINTVL);
    count = get(IPPROTO_TCP, TCP_KEEPCNT);
    co_await asio::async_write(s, asio::buffer("ok", 2), asio::as_tuple(asio::use_awaitable));
  };
  HeldPort held;
  std::uint16_t port = held.port();
  ASSERT_TRUE(startListenerOn(port, look, w.list));
  w.run();
  ASSERT_EQ(fetch({asio::ip::make_address("127.0.0.1"), port}), "ok");
  EXPECT_EQ(keepAlive.load(), 1);
  EXPECT_EQ(idle.load(), 15);
  EXPECT_EQ(interval.load(), 15);
  EXPECT_EQ(count.load(), 9);
}

TEST(Listener, PortTakenByAnotherProgramIsReported) {
  asio::io_context other;
  tcp::acceptor taken(other, tcp::endpoint(tcp::v6(), 0));  // no SO_REUSEPORT, like a foreign server
  std::uint16_t port = taken.local_endpoint().port();
  Workers w;
  std::atomic<int> served{0};
  testing_support::StderrCapture log;
  EXPECT_FALSE(startListenerOn(port, sayOk(served), w.list));
  log.restore();
  std::string want = "[Proxy] 端口 :" + std::to_string(port) + " 监听失败: bind: address already in use\n";
  EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
}

// Runs in a child process: the open-file limit is lowered below what accept()
// needs, then raised again.
void acceptThroughFileShortage() {
  Workers w;
  w.list.pop_back();
  // The retry waits on a timer. Under UndefinedBehaviorSanitizer every first
  // look at a type is checked through a pipe, which a process out of
  // descriptors cannot open: the timer's types are seen once beforehand.
  {
    asio::steady_timer warm(w.a, std::chrono::milliseconds(1));
    warm.async_wait([](boost::system::error_code) {});
    w.a.run_for(std::chrono::milliseconds(20));
    w.a.restart();
  }
  std::atomic<int> served{0};
  HeldPort held;
  std::uint16_t port = held.port();
  // The log, looked at to see the retries; handed on when the child ends.
  testing_support::StderrCapture log;
  auto endWith = [&log](int status) {
    log.restore();
    std::string text = log.text();
    (void)!::write(2, text.data(), text.size());
    std::exit(status);
  };
  if (!startListenerOn(port, sayOk(served), w.list)) endWith(3);
  asio::io_context clientCtx;
  tcp::socket client(clientCtx);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Fill any free descriptor numbers below the next one, which then becomes
  // the limit: accept() finds no room.
  int next = ::dup(0);
  while (next >= 0 && next < client.native_handle()) next = ::dup(0);
  ::close(next);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(next);
  ::setrlimit(RLIMIT_NOFILE, &low);
  // Until the second retry has been logged (5 ms, then 10 ms).
  for (int i = 0; i < 1000 && log.text().find("retrying in 10ms") == std::string::npos; ++i)
    w.a.run_for(std::chrono::milliseconds(10));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  w.a.restart();
  for (int i = 0; i < 1000 && served.load() == 0; ++i) w.a.run_for(std::chrono::milliseconds(10));
  endWith(served.load() == 1 ? 0 : 4);
}

TEST(ListenerDeathTest, TemporaryAcceptFailureLoggedAndRetried) {
  // A child of its own, without the descriptors of the tests before: the
  // sanitizers' own checks need a free descriptor or two under the low limit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(acceptThroughFileShortage(), ::testing::ExitedWithCode(0),
              "http: Accept error: accept: too many open files; retrying in 5ms\n"
              ".*http: Accept error: accept: too many open files; retrying in 10ms\n");
}

}  // namespace
}  // namespace tarnwell::proxy
