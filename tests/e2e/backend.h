// The one kind of target the end-to-end tests run: an acceptor on a thread
// of its own where every connection runs the test's handler, plain or over
// TLS (the test certificate, nothing verified).
//
//   Backend backend([](tcp::socket s) -> asio::awaitable<void> { ... });
//   start(... "target": "http://127.0.0.1:" + std::to_string(backend.port()) ...);
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tarnwell::e2e {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Where a backend listens: an address and port (0: any free one) of this
// network namespace, or of the one named (as `ip netns` names it).
struct ListenAt {
  std::string Address = "127.0.0.1";
  std::uint16_t Port = 0;
  std::string Netns;
};

class Backend {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
  using TlsHandler = std::function<asio::awaitable<void>(ssl::stream<tcp::socket>&)>;

  explicit Backend(Handler handler, const ListenAt& where = {});
  explicit Backend(TlsHandler handler, const ListenAt& where = {});
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // False when the acceptor could not be opened where asked (the test has
  // had a failure added already).
  bool ok() const { return acceptor_.is_open(); }

 private:
  void open(const ListenAt& where);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveTls(tcp::socket socket);

  asio::io_context ctx_;
  tcp::acceptor acceptor_{ctx_};
  std::optional<ssl::context> tls_;
  Handler handler_;
  TlsHandler tlsHandler_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Reads a request head (through the blank line) off `s`; empty when the
// connection ends first. Bytes read past the head stay in `buf`.
asio::awaitable<std::string> readRequestHead(tcp::socket& s, std::string& buf);

// A handler that reads one request head, answers with `raw` (a whole
// answer, head and body) and closes.
Backend::Handler answerWith(std::string raw);

// Answers 200 with `size` bytes of the test pattern (bytes.h), written in
// blocks of `block`; ends early when the service's side goes.
asio::awaitable<void> answerWithPattern(tcp::socket& s, std::size_t size, std::size_t block);

// Runs a client coroutine against the service on an io_context of its own,
// bounded in time; false when it did not finish.
bool runClient(const std::function<asio::awaitable<void>(asio::io_context&)>& client,
               std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace tarnwell::e2e
