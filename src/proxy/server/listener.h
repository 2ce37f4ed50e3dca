// Listening sockets and the worker threads that serve them. Each worker owns
// one io_context on its own thread and one SO_REUSEPORT socket per listener,
// so a connection stays on the worker that accepted it and needs no locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwell::proxy {

namespace asio = boost::asio;

// "1.2.3.4:5678" or "[::1]:5678"; an IPv4-mapped address is shown as IPv4.
std::string formatRemote(const asio::ip::tcp::endpoint& ep);

using ServeConnection = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

// The worker io_contexts, one per core, started on first use and running for
// the life of the process.
class WorkerPool {
 public:
  static WorkerPool& instance();
  std::size_t size() const { return contexts_.size(); }
  asio::io_context& context(std::size_t i) { return *contexts_[i]; }

 private:
  WorkerPool();
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
};

// Opens `port` on all local addresses (IPv6 dual-stack, else IPv4) and accepts
// on every worker, each connection served by `serve` on the accepting worker.
// A port that cannot be opened is logged as one "[Proxy]" line and false is
// returned; the rest of the service runs on.
bool startListener(std::uint16_t port, ServeConnection serve);

// The same over caller-given io_contexts (tests run them on their own threads).
bool startListenerOn(std::uint16_t port, ServeConnection serve, const std::vector<asio::io_context*>& workers);

// Completion handler for spawned coroutines: logs an exception that escaped.
struct LogEscaped {
  const char* What;
  void operator()(std::exception_ptr e) const;
};

// Accept back-off after the n-th temporary failure in a row (n from 1):
// 5ms doubling up to 1s.
std::chrono::milliseconds acceptBackoff(int failuresInRow);
// A delay as the accept error line prints it: "5ms", "1s".
std::string formatDelay(std::chrono::milliseconds d);
// Whether an accept failure is worth retrying.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

}  // namespace tarnwell::proxy
