#include "proxy/server/listener.h"

#include "util/log.h"
#include "util/memory.h"
#include "util/result.h"
#include "util/text.h"
#include "util/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <thread>

namespace tarnwell::proxy {

std::string formatRemote(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

namespace {

using asio::ip::tcp;
using util::kAwait;

// Opens a socket bound to `port` on all addresses: IPv6 dual-stack when the
// system has IPv6, else IPv4.
util::Result<tcp::acceptor> bindPort(asio::io_context& ctx, std::uint16_t port, bool reusePort) {
  tcp::acceptor acceptor(ctx);
  boost::system::error_code ec;
  tcp::endpoint ep(tcp::v6(), port);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    acceptor.close(ec);
    ep = tcp::endpoint(tcp::v4(), port);
    acceptor.open(tcp::v4(), ec);
    if (ec) return util::Error("socket: " + util::errorText(ec), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (reusePort) {
    int one = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      int err = errno;
      return util::Error("setsockopt: " + util::errnoText(err), std::error_code(err, std::system_category()));
    }
  }
  acceptor.bind(ep, ec);
  if (ec) return util::Error("bind: " + util::errorText(ec), ec);
  return acceptor;
}

// TCP keep-alive probes for every accepted connection, which inherits them
// from its listening socket: a client that vanished without closing (a
// phone leaving the Wi-Fi) is found out after 15 s of silence and nine
// unanswered probes 15 s apart, and its connection ends. A client that is
// still there answers the probes and keeps its connection as long as it
// likes. The kernel's default would wait two hours before the first probe.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

util::Result<void> probeSilentPeers(tcp::acceptor& acceptor) {
  struct Option {
    int Level, Name, Value;
  };
  const Option options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                            {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds},
                            {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds},
                            {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes}};
  for (const auto& o : options) {
    if (::setsockopt(acceptor.native_handle(), o.Level, o.Name, &o.Value, sizeof o.Value) != 0) {
      int err = errno;
      return util::Error("setsockopt: " + util::errnoText(err), std::error_code(err, std::system_category()));
    }
  }
  return {};
}

// A connection counts as work while its serving coroutine runs; a parked
// keep-alive connection (no coroutine) counts as quiet, as it is.
asio::awaitable<void> serveAccepted(std::shared_ptr<const ServeConnection> serve, tcp::socket socket) {
  util::MemoryUpkeepWork work(util::MemoryUpkeep::process());
  co_await (*serve)(std::move(socket));
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<const ServeConnection> serve) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  int failuresInRow = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) {
      if (!isTemporaryAcceptError(ec)) co_return;
      auto delay = acceptBackoff(++failuresInRow);
      util::logf("http: Accept error: accept: %s; retrying in %s", util::errorText(ec).c_str(),
                 formatDelay(delay).c_str());
      timer.expires_after(delay);
      co_await timer.async_wait(kAwait);
      continue;
    }
    failuresInRow = 0;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor, serveAccepted(serve, std::move(socket)), LogEscaped{"connection"});
  }
}

}  // namespace

WorkerPool& WorkerPool::instance() {
  // Lives as long as the process; never torn down under running threads.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

WorkerPool::WorkerPool() {
  std::size_t n = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < n; ++i) {
    // One thread runs each context and every socket stays on its own
    // context, so per-socket locking only costs: it is left out. Posting
    // from other threads (name lookups, shutdown) stays locked.
    contexts_.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    asio::io_context& ctx = *contexts_.back();
    std::thread([&ctx] {
      auto guard = asio::make_work_guard(ctx);
      for (;;) {
        try {
          ctx.run();
          return;
        } catch (const std::exception& e) {
          util::logf("worker: uncaught exception: %s", e.what());
        } catch (...) {
          util::logLine("worker: uncaught exception");
        }
      }
    }).detach();
  }
}

void LogEscaped::operator()(std::exception_ptr e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    util::logf("%s: uncaught exception: %s", What, ex.what());
  } catch (...) {
    util::logf("%s: uncaught exception", What);
  }
}

std::chrono::milliseconds acceptBackoff(int failuresInRow) {
  std::chrono::milliseconds d(5);
  for (int i = 1; i < failuresInRow && d < std::chrono::seconds(1); ++i) d *= 2;
  return std::min<std::chrono::milliseconds>(d, std::chrono::seconds(1));
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0 && d.count() != 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
    case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ECONNRESET: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool startListenerOn(std::uint16_t port, ServeConnection serve, const std::vector<asio::io_context*>& workers) {
  auto fail = [port](const util::Error& e) {
    util::logf("[Proxy] 端口 :%u 监听失败: %s", unsigned(port), e.Message.c_str());
    return false;
  };
  // SO_REUSEPORT sockets would bind beside another program's socket without
  // a word, so a plain bind first finds out whether the port is taken.
  {
    auto probe = bindPort(*workers.front(), port, false);
    if (!probe) return fail(probe.error());
  }
  std::vector<tcp::acceptor> acceptors;
  for (asio::io_context* ctx : workers) {
    auto acceptor = bindPort(*ctx, port, true);
    if (!acceptor) return fail(acceptor.error());
    if (auto probes = probeSilentPeers(*acceptor); !probes) return fail(probes.error());
    boost::system::error_code ec;
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(util::Error("listen: " + util::errorText(ec), ec));
    acceptors.push_back(std::move(*acceptor));
  }
  auto shared = std::make_shared<const ServeConnection>(std::move(serve));
  for (auto& acceptor : acceptors) {
    auto executor = acceptor.get_executor();
    asio::co_spawn(executor, acceptLoop(std::move(acceptor), shared), LogEscaped{"listener"});
  }
  return true;
}

bool startListener(std::uint16_t port, ServeConnection serve) {
  auto& pool = WorkerPool::instance();
  std::vector<asio::io_context*> workers;
  for (std::size_t i = 0; i < pool.size(); ++i) workers.push_back(&pool.context(i));
  return startListenerOn(port, std::move(serve), workers);
}

}  // namespace tarnwell::proxy
