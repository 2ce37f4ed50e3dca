#include "proxy/server/http1_session.h"

#include "proxy/server/listener.h"
#include "proxy/server/response_head.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace tarnwell::proxy {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadSize = 16 * 1024;
// Output is gathered up to this size before it goes to the socket.
constexpr std::size_t kOutLimit = 32 * 1024;
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::size_t kIdleKeep = 16 * 1024;
// An unread request body up to this size is read away to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Bounded wait for the client to read our last answer before the socket closes.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

std::string errorText(const error_code& ec) {
  if (ec == asio::error::eof) return "unexpected EOF";
  if (ec.category() == boost::system::system_category()) return util::errnoText(ec.value());
  return ec.message();
}

bool isHostByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr && c != '\0';
}

bool validHost(std::string_view h) {
  for (char c : h) {
    if (!isHostByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool validFieldName(std::string_view n) { return util::isToken(n); }

// Whether a comma-separated header value lists `token` (letter case ignored).
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (util::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A line break inside a value would start a header of its own: it becomes a space.
void appendFieldValue(std::string& out, std::string_view v) {
  if (!util::hasLineBreakOrNul(v)) {
    out.append(v);
    return;
  }
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string remoteText(const asio::basic_socket<tcp>& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : formatRemote(ep);
}

// What makes a request unfit to reach the handler.
struct Refusal {
  int Status = 0;
  std::string_view Reason;  // after the status text in the answer body; may be empty
};

// Request parser: the head into a Request, fields after the head (trailers)
// into their own list, body bytes straight into the reader's buffer.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& req, HeaderFields& trailers) : req_(req), trailers_(trailers) {
    // One block for a typical head rather than a chain of regrowths.
    req_.Fields.reserve(12);
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

  bool HostSeen = false;
  bool HostRepeated = false;
  bool ExpectContinue = false;
  bool BadTransferEncoding = false;
  bool SawTransferEncoding = false;
  bool SawContentLength = false;

  // Body bytes go here until it is full.
  void setDestination(asio::mutable_buffer buf) {
    dest_ = static_cast<char*>(buf.data());
    destLeft_ = buf.size();
    copied_ = 0;
  }
  std::size_t copied() const { return copied_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    req_.Method.assign(method.data(), method.size());
    req_.Target.assign(target.data(), target.size());
    req_.Version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code&) override {
    if (is_header_done()) {
      trailers_.push_back({std::string(name), std::string(value)});
      return;
    }
    if (f == http::field::host) {
      if (HostSeen) HostRepeated = true;
      HostSeen = true;
      req_.HostValue.assign(value.data(), value.size());
      return;
    }
    if (f == http::field::expect && listsToken(value, "100-continue")) ExpectContinue = true;
    if (f == http::field::content_length) SawContentLength = true;
    if (f == http::field::transfer_encoding) {
      SawTransferEncoding = true;
      // Only a coding list ending in chunked frames a request body; anything
      // else would leave the body to be read as the next request.
      std::string_view v(value.data(), value.size());
      std::size_t comma = v.rfind(',');
      std::string_view last = comma == std::string_view::npos ? v : v.substr(comma + 1);
      while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
      while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
      if (!util::iequals(last, "chunked")) BadTransferEncoding = true;
    }
    req_.Fields.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    std::size_t n = std::min(body.size(), destLeft_);
    if (n > 0) std::memcpy(dest_ + copied_, body.data(), n);
    copied_ += n;
    destLeft_ -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  Request& req_;
  HeaderFields& trailers_;
  char* dest_ = nullptr;
  std::size_t destLeft_ = 0;
  std::size_t copied_ = 0;
};

template <class Stream>
asio::basic_socket<tcp>& lowest(Stream& s) {
  return s.lowest_layer();
}

inline tcp::socket& rawSocket(tcp::socket& s) { return s; }
inline tcp::socket& rawSocket(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

template <class Stream>
class Http1Connection;
asio::awaitable<void> servePlain(std::unique_ptr<Http1Connection<tcp::socket>> conn);

// Held by the pending peek's handler. The shared pointer reads null once
// the connection is gone, so a completion that comes later (cancelled, or
// queued before the connection closed) leaves it alone. A parked connection
// is owned by itself (it waits for nothing but that peek): should the
// handler be dropped unrun (its event loop shutting down), this frees it.
template <class Connection>
struct ParkedOwner {
  std::shared_ptr<Connection*> Conn;
  bool Invoked = false;
  ParkedOwner(std::shared_ptr<Connection*> c) : Conn(std::move(c)) {}
  ParkedOwner(ParkedOwner&& o) noexcept : Conn(std::move(o.Conn)), Invoked(o.Invoked) {}
  ParkedOwner(const ParkedOwner&) = delete;
  ParkedOwner& operator=(const ParkedOwner&) = delete;
  ~ParkedOwner() {
    if (Conn && *Conn && !Invoked) (*Conn)->dropParked();
  }
};

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, tcp::socket>;

// The connection's stream handed over for an upgrade tunnel.
template <class Stream>
class TakenStream final : public ClientStream {
 public:
  explicit TakenStream(Stream s) : stream_(std::move(s)) {}
  asio::awaitable<util::Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await stream_.async_read_some(buf, kAwait);
    if (ec) co_return util::Error("read: " + errorText(ec), ec);
    co_return n;
  }
  asio::awaitable<util::Result<void>> writeAll(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(stream_, buf, kAwait);
    if (ec) co_return util::Error("write: " + errorText(ec), ec);
    co_return util::Result<void>{};
  }
  void close() override {
    error_code ignored;
    lowest(stream_).close(ignored);
  }

 private:
  Stream stream_;
};

// One client connection: reads requests one after another, runs the handler
// for each and writes the answers in order. It is its own BodySource and
// ResponseSink, reset for every request, so the buffers live as long as the
// connection.
template <class Stream>
class Http1Connection final : public BodySource, public ResponseSink {
 public:
  Http1Connection(Stream stream, Handler handler, bool tls)
      : stream_(std::move(stream)),
        handler_(std::move(handler)) {
    req_.Tls = tls;
    req_.RemoteAddr = remoteText(lowest(stream_));
  }

  // Serves requests until the connection ends. With mayPark, returns true
  // instead of waiting when the connection has gone idle after a request.
  asio::awaitable<bool> run(bool mayPark);
  ~Http1Connection() override {
    if (alive_) *alive_ = nullptr;
  }
  // Frees a parked connection whose wake-up will never come.
  void dropParked() { self_.reset(); }
  // Waits for the next request with nothing but this object and one peek
  // operation: no coroutine frames for an idle keep-alive connection.
  static void park(std::unique_ptr<Http1Connection> self);

  // BodySource
  std::optional<std::uint64_t> declaredLength() const override { return declaredLength_; }
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override;
  const HeaderFields& trailers() const override { return trailers_; }

  // ResponseSink
  void setHead(int status, HeaderFields fields) override {
    if (headBuilt_) return;
    status_ = status;
    fields_ = std::move(fields);
  }
  asio::awaitable<util::Result<void>> write(asio::const_buffer data, bool flush) override;
  asio::awaitable<util::Result<void>> flush() override;
  asio::awaitable<util::Result<void>> finish(HeaderFields trailers) override;
  void cut() override {
    cut_ = true;
    closeNow();
  }
  bool headSent() const override { return headBuilt_; }
  void watchGone(std::function<void()> onGone) override;
  void unwatchGone() override;
  bool clientGone() override {
    if (clientLeft_ || closed_) return true;
    if (takenOver_ || in_.size() > 0) return false;
    // A look at the socket without consuming: its end, or an error, is a client gone.
    char byte;
    ssize_t n = ::recv(lowest(stream_).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) clientLeft_ = true;
    return clientLeft_;
  }
  bool canTakeOver() const override { return !cut_ && !takenOver_ && !closed_; }
  tcp::socket* directBodySocket() override {
    if constexpr (kIsTls<Stream>) {
      return nullptr;
    } else {
      bool ready = headBuilt_ && out_.empty() && framing_ == Framing::Length && !isHead_ && bodyAllowed_ &&
                   !finished_ && !cut_ && !closed_ && !writeFailed_ && !takenOver_;
      return ready ? &stream_ : nullptr;
    }
  }
  void directBodySent(std::uint64_t n) override { bodySent_ += n; }
  util::Result<TakenOver> takeOver() override;

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  void resetRequest();
  asio::awaitable<bool> readHead(std::optional<RequestParser>& parser, Refusal& refusal);
  asio::awaitable<error_code> fill();
  asio::awaitable<error_code> fillWhenIdle();
  void releaseBuffers();
  asio::awaitable<void> answerOptionsStar();
  asio::awaitable<void> refuse(const Refusal& r);
  asio::awaitable<bool> drainBody();
  asio::awaitable<void> lingerClose();
  void closeNow() {
    if (closed_ || takenOver_) return;
    closed_ = true;
    error_code ignored;
    lowest(stream_).close(ignored);
  }
  void markBodyDone() {
    bodyDoneFlag_ = true;
    if (onGone_ && !watching_) startWatch();
  }
  void startWatch();
  void startPeek();
  void stopWatch();

  void buildHead(bool finishing, bool haveTrailers);
  void appendBody(std::string_view data);
  asio::awaitable<util::Result<void>> writeOut(std::string_view extra = {});
  asio::awaitable<void> waitForContinue();

  Stream stream_;
  Handler handler_;
  beast::flat_buffer in_;
  std::string out_;   // answer bytes not yet written
  std::string hold_;  // body bytes held with the head

  // The current request.
  Request req_;
  HeaderFields trailers_;
  RequestParser* parser_ = nullptr;
  std::optional<std::uint64_t> declaredLength_;
  bool keepAlive_ = false;
  bool isHead_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool continueWriting_ = false;
  bool bodyDoneFlag_ = false;
  bool bodyFailed_ = false;
  bool clientLeft_ = false;
  bool watching_ = false;
  std::function<void()> onGone_;
  std::uint32_t watchGen_ = 0;  // tells a stale watch completion from the current one
  char peekByte_ = 0;
  std::unique_ptr<Http1Connection> self_;  // set while parked: the pending peek owns the connection
  std::shared_ptr<Http1Connection*> alive_;  // points here while this object lives
  // Made only when an answer waits for a "100 Continue" still being written.
  std::unique_ptr<asio::steady_timer> continueDone_;

  // The current answer.
  int status_ = 200;
  HeaderFields fields_;
  bool headBuilt_ = false;
  bool finished_ = false;
  Framing framing_ = Framing::None;
  std::uint64_t contentLength_ = 0;
  std::uint64_t bodySent_ = 0;
  bool bodyAllowed_ = true;
  bool closeAfter_ = false;
  bool writeFailed_ = false;

  // The connection.
  bool cut_ = false;
  bool closed_ = false;
  bool takenOver_ = false;
};

template <class Stream>
void Http1Connection<Stream>::resetRequest() {
  req_.Method.clear();
  req_.Target.clear();
  req_.Version = 11;
  req_.Fields.clear();
  req_.HostValue.clear();
  trailers_.clear();
  declaredLength_.reset();
  keepAlive_ = false;
  isHead_ = false;
  expectContinue_ = false;
  continueSent_ = false;
  bodyDoneFlag_ = false;
  bodyFailed_ = false;
  status_ = 200;
  fields_.clear();
  headBuilt_ = false;
  finished_ = false;
  framing_ = Framing::None;
  contentLength_ = 0;
  bodySent_ = 0;
  bodyAllowed_ = true;
  closeAfter_ = false;
  hold_.clear();
  // An idle connection keeps small buffers only: what a large answer or
  // head grew them to goes back.
  if (out_.capacity() > kIdleKeep) std::string().swap(out_);
  if (hold_.capacity() > kIdleKeep) std::string().swap(hold_);
  if (in_.capacity() > 4 * kReadSize) in_.shrink_to_fit();
}

template <class Stream>
asio::awaitable<error_code> Http1Connection<Stream>::fill() {
  auto [ec, n] = co_await stream_.async_read_some(in_.prepare(kReadSize), kAwait);
  in_.commit(n);
  co_return ec;
}

// What arrived on the socket, read now without waiting through a per-thread
// scratch buffer: the connection's own buffer grows only by what came.
// Returns the byte count, 0 at the end of the stream, or -errno.
ssize_t readArrived(int fd, beast::flat_buffer& in) {
  thread_local std::array<char, kReadSize> scratch;
  ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
  if (n < 0) return -errno;
  if (n > 0) {
    auto room = in.prepare(std::size_t(n));
    std::memcpy(room.data(), scratch.data(), std::size_t(n));
    in.commit(std::size_t(n));
  }
  return n;
}

// An idle keep-alive connection holds no buffers, only its socket and state.
template <class Stream>
void Http1Connection<Stream>::releaseBuffers() {
  if (in_.size() == 0) in_.shrink_to_fit();
  std::string().swap(out_);
  std::string().swap(hold_);
  HeaderFields().swap(req_.Fields);
  HeaderFields().swap(fields_);
  HeaderFields().swap(trailers_);
  std::string().swap(req_.Target);
}

// Waits for the next request with nothing allocated, then reads what came.
// Plain sockets only: a TLS stream may hold decrypted bytes the socket no
// longer shows.
template <class Stream>
asio::awaitable<error_code> Http1Connection<Stream>::fillWhenIdle() {
  releaseBuffers();
  for (;;) {
    ssize_t n = readArrived(lowest(stream_).native_handle(), in_);
    if (n > 0) co_return error_code();
    if (n == 0) co_return error_code(asio::error::eof);
    if (n != -EAGAIN && n != -EWOULDBLOCK && n != -EINTR) co_return error_code(int(-n), boost::system::system_category());
    if (n == -EINTR) continue;
    // A one-byte peek waits for the next request without allocating and,
    // unlike a readiness wait, without re-arming the socket's registration.
    auto [ec, peeked] = co_await rawSocket(stream_).async_receive(asio::buffer(&peekByte_, 1),
                                                                  tcp::socket::message_peek, kAwait);
    if (ec) co_return ec;
  }
}

// Reads and parses one request head. False: the connection is done (the
// client left, or `refusal` says what to answer).
template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::readHead(std::optional<RequestParser>& parser, Refusal& refusal) {
  parser.emplace(req_, trailers_);
  if constexpr (!kIsTls<Stream>) {
    if (in_.size() == 0) {
      if (co_await fillWhenIdle()) co_return false;
    }
  }
  for (;;) {
    if (in_.size() > 0) {
      error_code ec;
      std::size_t used = parser->put(in_.data(), ec);
      in_.consume(used);
      if (!ec && parser->is_header_done()) co_return true;
      if (ec && ec != http::error::need_more) {
        if (ec == http::error::header_limit) {
          refusal = {431, ""};
        } else {
          refusal = {400, ""};
        }
        co_return false;
      }
    }
    error_code ec = co_await fill();
    if (ec) {
      // A client leaving between requests, or in the middle of one, gets no answer.
      co_return false;
    }
  }
}

template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::run(bool mayPark) {
  std::optional<RequestParser> parser;
  bool first = true;
  while (!closed_) {
    if (mayPark && !first && in_.size() == 0) {
      // Idle: the peek still pending from the last request's watch (or a new
      // one) wakes the connection when the next request comes.
      resetRequest();
      releaseBuffers();
      co_return true;
    }
    // Not parking: the socket is this coroutine's to read again.
    stopWatch();
    first = false;
    resetRequest();
    Refusal refusal;
    bool ok = co_await readHead(parser, refusal);
    if (!ok) {
      if (refusal.Status != 0) co_await refuse(refusal);
      break;
    }
    parser_ = &*parser;

    // The checks a request must pass before the handler sees it.
    if (req_.Version >= 11 && !parser->HostSeen && req_.Method != "CONNECT") {
      refusal = {400, "missing required Host header"};
    } else if (parser->HostRepeated) {
      refusal = {400, "too many Host headers"};
    } else if (!validHost(req_.HostValue)) {
      refusal = {400, "malformed Host header"};
    } else if (parser->SawTransferEncoding && parser->SawContentLength) {
      refusal = {400, ""};
    } else if (parser->BadTransferEncoding) {
      refusal = {501, "unsupported transfer encoding"};
    }
    std::string_view target = req_.Target;
    if (refusal.Status == 0 && !target.empty() && target.front() != '/' && target != "*") {
      if (req_.Method == "CONNECT") {
        req_.HostValue = req_.Target;
      } else {
        // Absolute form: its authority is the Host value, the rest the target.
        auto url = boost::urls::parse_absolute_uri(target);
        if (!url || !url->has_authority() ||
            (!url->encoded_path().empty() && url->encoded_path().front() != '/')) {
          refusal = {400, ""};
        } else {
          std::string authority(url->encoded_host_and_port());
          if (!validHost(authority)) {
            refusal = {400, "malformed Host header"};
          } else {
            std::string path(url->encoded_path());
            if (path.empty()) path = "/";
            if (url->has_query()) path.append("?").append(url->encoded_query());
            req_.HostValue = std::move(authority);
            req_.Target = std::move(path);
          }
        }
      }
    }
    if (refusal.Status != 0) {
      co_await refuse(refusal);
      break;
    }

    keepAlive_ = parser->keep_alive();
    isHead_ = req_.Method == "HEAD";
    expectContinue_ = parser->ExpectContinue && req_.Version >= 11;
    if (parser->is_done()) {
      declaredLength_ = 0;
      bodyDoneFlag_ = true;
    } else if (auto cl = parser->content_length()) {
      declaredLength_ = *cl;
    }
    parser->eager(true);

    if (req_.Method == "OPTIONS" && req_.Target == "*") {
      co_await answerOptionsStar();
    } else {
      co_await handler_(req_, *this, *this);
    }
    if (takenOver_) co_return false;

    if (!finished_ && !cut_ && !closed_) co_await finish({});
    if (req_.Target.find('?') != std::string::npos &&
        req_.Target.find(';', req_.Target.find('?')) != std::string::npos) {
      util::logLine(
          "http: a request query holds a semicolon, which no longer separates query parameters; "
          "parts of that query may be left out when it is parsed");
    }
    if (cut_ || closed_ || closeAfter_ || writeFailed_ || clientLeft_ || !keepAlive_) break;
    if (!bodyDoneFlag_) {
      // A client still waiting for "100 Continue" has not sent the body.
      if (expectContinue_ && !continueSent_) break;
      if (!co_await drainBody()) break;
    }
    parser_ = nullptr;
    parser.reset();
  }
  parser_ = nullptr;
  co_await lingerClose();
  co_return false;
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::answerOptionsStar() {
  setHead(200, {{"Content-Length", "0"}});
  co_await finish({});
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::refuse(const Refusal& r) {
  std::string_view text = r.Status == 431   ? "431 Request Header Fields Too Large"
                          : r.Status == 501 ? "501 Not Implemented"
                                            : "400 Bad Request";
  std::string answer = "HTTP/1.1 ";
  answer.append(text).append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n").append(text);
  if (!r.Reason.empty()) answer.append(": ").append(r.Reason);
  co_await asio::async_write(stream_, asio::buffer(answer), kAwait);
}

// Reads away what the handler left of the request body, up to a bound.
template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::drainBody() {
  std::array<char, 8192> scratch;
  std::size_t total = 0;
  while (total <= kDrainLimit) {
    auto n = co_await read(asio::buffer(scratch));
    if (!n) co_return false;
    if (*n == 0) co_return true;
    total += *n;
  }
  co_return false;
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::lingerClose() {
  if (closed_ || takenOver_) co_return;
  // Close our side first and give the client a moment to read the answer:
  // closing with its bytes unread would reset the connection under it.
  error_code ec;
  if constexpr (kIsTls<Stream>) {
    // Sends close_notify; the wait for the peer's reply is bounded below.
    asio::steady_timer timer(stream_.get_executor(), kLingerTime);
    co_await (stream_.async_shutdown(kAwait) || timer.async_wait(kAwait));
  } else {
    lowest(stream_).shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
      asio::steady_timer timer(stream_.get_executor(), kLingerTime);
      auto drain = [this]() -> asio::awaitable<void> {
        // Small: every connection closing at once holds one.
        std::array<char, 512> scratch;
        for (std::size_t total = 0; total < kDrainLimit;) {
          auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kAwait);
          if (rec) co_return;
          total += n;
        }
      };
      co_await (drain() || timer.async_wait(kAwait));
    }
  }
  closeNow();
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::waitForContinue() {
  while (continueWriting_) {
    if (!continueDone_) continueDone_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
    continueDone_->expires_at(asio::steady_timer::time_point::max());
    co_await continueDone_->async_wait(kAwait);
  }
}

template <class Stream>
asio::awaitable<util::Result<std::size_t>> Http1Connection<Stream>::read(asio::mutable_buffer buf) {
  if (bodyDoneFlag_) co_return std::size_t{0};
  if (bodyFailed_ || !parser_) co_return util::Error("http: invalid read on a finished request body");
  if (buf.size() == 0) co_return std::size_t{0};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    // Once the answer's head is on its way, a 100 would come after it.
    if (!headBuilt_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      continueWriting_ = true;
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kAwait);
      continueWriting_ = false;
      if (continueDone_) continueDone_->cancel();
      if (ec) {
        bodyFailed_ = true;
        writeFailed_ = true;
        co_return util::Error("write: " + errorText(ec), ec);
      }
    }
  }
  for (;;) {
    if (in_.size() > 0) {
      parser_->setDestination(buf);
      error_code ec;
      std::size_t used = parser_->put(in_.data(), ec);
      in_.consume(used);
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        bodyFailed_ = true;
        closeAfter_ = true;
        markBodyDone();
        co_return util::Error("http: malformed request body: " + ec.message(), ec);
      }
      if (parser_->is_done()) markBodyDone();
      if (parser_->copied() > 0 || bodyDoneFlag_) co_return parser_->copied();
    }
    error_code ec = co_await fill();
    if (ec) {
      bodyFailed_ = true;
      closeAfter_ = true;
      if (ec == asio::error::eof) clientLeft_ = true;
      markBodyDone();
      co_return util::Error(ec == asio::error::eof ? std::string("unexpected EOF") : "read: " + errorText(ec), ec);
    }
  }
}

template <class Stream>
void Http1Connection<Stream>::watchGone(std::function<void()> onGone) {
  onGone_ = std::move(onGone);
  // The socket is the body's until the body has been read.
  if (bodyDoneFlag_ && !watching_) startWatch();
}

// The peek may stay pending: an idle connection parks on it.
template <class Stream>
void Http1Connection<Stream>::unwatchGone() { onGone_ = nullptr; }

// Peeks at the socket: the end of the stream or an error means the client
// has gone. Nothing is consumed, so bytes of a next request stay in the
// socket and a take-over gets the stream untouched. A peek, unlike a wait for
// readability, needs no change to the socket's event registration.
template <class Stream>
void Http1Connection<Stream>::startWatch() {
  auto fire = [this] {
    auto cb = std::move(onGone_);
    onGone_ = nullptr;
    if (cb) cb();
  };
  if (clientLeft_ || closed_) return fire();
  if (takenOver_ || in_.size() > 0) return;  // a next request is here already: the client is there
  startPeek();
}

// The one peek operation: the client-gone watch while a request is relayed,
// the wait for the next request once the connection is parked.
template <class Stream>
void Http1Connection<Stream>::startPeek() {
  watching_ = true;
  std::uint32_t gen = ++watchGen_;
  if (!alive_) alive_ = std::make_shared<Http1Connection*>(this);
  rawSocket(stream_).async_receive(
      asio::buffer(&peekByte_, 1), tcp::socket::message_peek,
      [owner = ParkedOwner{alive_}, this, gen](const error_code& ec, std::size_t) mutable {
        owner.Invoked = true;
        if (!*owner.Conn) return;  // the connection has gone
        if (gen != watchGen_ || ec == asio::error::operation_aborted) return;
        watching_ = false;
        if constexpr (!kIsTls<Stream>) {
          if (self_) {
            // Parked: a next request wakes the connection; the end of the
            // stream or an error ends it, and closing is all that is left.
            auto self = std::move(self_);
            if (ec) return;
            auto executor = stream_.get_executor();
            asio::co_spawn(executor, servePlain(std::move(self)), LogEscaped{"connection"});
            return;
          }
        }
        if (takenOver_ || closed_) return;
        if (ec) {
          clientLeft_ = true;
          auto cb = std::move(onGone_);
          onGone_ = nullptr;
          if (cb) cb();
        }
        // A byte of a next request: the client is still there.
      });
}

template <class Stream>
void Http1Connection<Stream>::stopWatch() {
  if (!watching_) return;
  watching_ = false;
  ++watchGen_;
  error_code ignored;
  lowest(stream_).cancel(ignored);
}

template <class Stream>
util::Result<TakenOver> Http1Connection<Stream>::takeOver() {
  if (!canTakeOver()) return util::Error("http: connection cannot be taken over");
  // The watch for the client leaving must not outlive the stream here.
  stopWatch();
  TakenOver t;
  auto data = in_.data();
  t.Leftover.assign(static_cast<const char*>(data.data()), data.size());
  in_.consume(in_.size());
  t.Stream = std::make_unique<TakenStream<Stream>>(std::move(stream_));
  takenOver_ = true;
  return t;
}

// Decides the framing and puts the head, and the body held with it, into out_.
template <class Stream>
void Http1Connection<Stream>::buildHead(bool finishing, bool haveTrailers) {
  headBuilt_ = true;
  bodyAllowed_ = !(status_ / 100 == 1 || status_ == 204 || status_ == 304);
  bool http11 = req_.Version >= 11;

  std::optional<std::uint64_t> declared;
  bool connectionClose = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (util::iequals(it->Name, "Content-Length")) {
      std::uint64_t v = 0;
      auto [p, err] = std::from_chars(it->Value.data(), it->Value.data() + it->Value.size(), v);
      if (err == std::errc() && p == it->Value.data() + it->Value.size() && !it->Value.empty() &&
          (!declared || *declared == v)) {
        declared = v;
        ++it;
        continue;
      }
      it = fields_.erase(it);  // unusable or conflicting: the framing below decides
      continue;
    }
    if (util::iequals(it->Name, "Transfer-Encoding")) {
      it = fields_.erase(it);  // the framing is this server's to choose
      continue;
    }
    if (util::iequals(it->Name, "Connection") && listsToken(it->Value, "close")) connectionClose = true;
    ++it;
  }

  bool bodyGoes = bodyAllowed_ && !isHead_;
  std::string extraLength;
  if (!bodyAllowed_) {
    framing_ = Framing::None;
  } else if (declared && !(haveTrailers && http11 && !isHead_)) {
    framing_ = Framing::Length;
    contentLength_ = *declared;
  } else if (finishing && !haveTrailers && !isHead_) {
    // The whole body is at hand: send its length rather than chunks.
    framing_ = Framing::Length;
    contentLength_ = hold_.size();
    extraLength = std::to_string(hold_.size());
  } else if (isHead_) {
    framing_ = Framing::None;
  } else if (http11) {
    framing_ = Framing::Chunked;
    if (declared) {
      std::erase_if(fields_, [](const HeaderField& f) { return util::iequals(f.Name, "Content-Length"); });
    }
  } else {
    framing_ = Framing::UntilClose;
    closeAfter_ = true;
  }
  if (!bodyGoes && framing_ != Framing::Length) framing_ = Framing::None;
  if (connectionClose || !keepAlive_) closeAfter_ = true;

  if (!bodyGoes) hold_.clear();
  completeHead(fields_, std::string_view(hold_).substr(0, 512));

  // One allocation for the head and the body held with it.
  std::size_t size = out_.size() + 96 + hold_.size();
  for (const auto& f : fields_) size += f.Name.size() + f.Value.size() + 4;
  out_.reserve(size);
  out_.append("HTTP/1.1 ");
  char code[8];
  auto [end, err] = std::to_chars(code, code + sizeof code, status_);
  out_.append(code, end);
  out_.push_back(' ');
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status_));
  if (reason != "<unknown-status>") out_.append(reason);
  out_.append("\r\n");
  for (const auto& f : fields_) {
    if (!validFieldName(f.Name)) continue;
    out_.append(f.Name).append(": ");
    appendFieldValue(out_, f.Value);
    out_.append("\r\n");
  }
  if (!extraLength.empty()) out_.append("Content-Length: ").append(extraLength).append("\r\n");
  if (framing_ == Framing::Chunked) out_.append("Transfer-Encoding: chunked\r\n");
  if (status_ != 101) {
    if (closeAfter_ && !connectionClose) {
      out_.append("Connection: close\r\n");
    } else if (!closeAfter_ && !http11) {
      out_.append("Connection: keep-alive\r\n");
    }
  }
  out_.append("\r\n");
  if (!hold_.empty()) {
    std::string_view held = hold_;
    if (framing_ == Framing::Length && held.size() > contentLength_) {
      held = held.substr(0, contentLength_);
      closeAfter_ = true;
    }
    bodySent_ = held.size();
    appendBody(held);
    hold_.clear();  // keeps its capacity for the next answer
  }
}

template <class Stream>
void Http1Connection<Stream>::appendBody(std::string_view data) {
  if (data.empty()) return;
  if (framing_ == Framing::None) return;
  if (framing_ == Framing::Chunked) {
    char size[20];
    auto [end, err] = std::to_chars(size, size + sizeof size, data.size(), 16);
    out_.append(size, end).append("\r\n").append(data).append("\r\n");
  } else {
    out_.append(data);
  }
}

template <class Stream>
asio::awaitable<util::Result<void>> Http1Connection<Stream>::writeOut(std::string_view extra) {
  if (writeFailed_ || closed_) co_return util::Error("http: connection closed");
  if (out_.empty() && extra.empty()) co_return util::Result<void>{};
  if (continueWriting_) co_await waitForContinue();
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(extra.data(), extra.size())};
  auto [ec, n] = co_await asio::async_write(stream_, bufs, kAwait);
  out_.clear();
  if (ec) {
    writeFailed_ = true;
    co_return util::Error("write: " + errorText(ec), ec);
  }
  co_return util::Result<void>{};
}

template <class Stream>
asio::awaitable<util::Result<void>> Http1Connection<Stream>::write(asio::const_buffer data, bool flushNow) {
  if (finished_ || cut_ || takenOver_) co_return util::Error("http: write after the answer ended");
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  if (!headBuilt_) {
    if (!isHead_) hold_.append(bytes);
    if (hold_.size() < kOutLimit && !flushNow) co_return util::Result<void>{};
    buildHead(false, false);
    co_return co_await writeOut();
  }
  bool goes = framing_ != Framing::None && !isHead_;
  if (!goes) co_return util::Result<void>{};
  bool tooLong = false;
  if (framing_ == Framing::Length) {
    std::uint64_t room = contentLength_ - bodySent_;
    if (bytes.size() > room) {
      bytes = bytes.substr(0, room);
      tooLong = true;
    }
  }
  bodySent_ += bytes.size();
  if (tooLong) {
    closeAfter_ = true;
    appendBody(bytes);
    auto r = co_await writeOut();
    co_return util::Error("http: wrote more than the declared Content-Length");
  }
  if (framing_ != Framing::Chunked && out_.size() + bytes.size() > kOutLimit) {
    // Large piece: straight from the caller's buffer, no copy.
    co_return co_await writeOut(bytes);
  }
  appendBody(bytes);
  if (flushNow || out_.size() >= kOutLimit) co_return co_await writeOut();
  co_return util::Result<void>{};
}

template <class Stream>
asio::awaitable<util::Result<void>> Http1Connection<Stream>::flush() {
  if (cut_ || takenOver_) co_return util::Error("http: connection closed");
  if (!headBuilt_) buildHead(false, false);
  co_return co_await writeOut();
}

template <class Stream>
asio::awaitable<util::Result<void>> Http1Connection<Stream>::finish(HeaderFields trailers) {
  if (finished_) co_return util::Result<void>{};
  if (cut_ || takenOver_) co_return util::Error("http: connection closed");
  finished_ = true;
  if (!headBuilt_) buildHead(true, !trailers.empty());
  if (framing_ == Framing::Chunked) {
    out_.append("0\r\n");
    for (const auto& f : trailers) {
      if (!validFieldName(f.Name)) continue;
      out_.append(f.Name).append(": ");
      appendFieldValue(out_, f.Value);
      out_.append("\r\n");
    }
    out_.append("\r\n");
  }
  if (framing_ == Framing::Length && !isHead_ && bodyAllowed_ && bodySent_ < contentLength_) {
    // Fewer bytes than declared: only closing tells the client.
    closeAfter_ = true;
  }
  co_return co_await writeOut();
}

using PlainConnection = Http1Connection<tcp::socket>;

asio::awaitable<void> servePlain(std::unique_ptr<PlainConnection> conn) {
  PlainConnection& c = *conn;
  bool idle = co_await c.run(true);
  if (idle) PlainConnection::park(std::move(conn));
}

template <class Stream>
void Http1Connection<Stream>::park(std::unique_ptr<Http1Connection> self) {
  Http1Connection* c = self.get();
  c->self_ = std::move(self);
  if (!c->watching_) c->startPeek();
}

asio::awaitable<void> serveTls(asio::ssl::stream<tcp::socket> stream, Handler handler) {
  // A TLS stream may hold decrypted bytes the socket no longer shows: it
  // waits in its coroutine between requests.
  Http1Connection<asio::ssl::stream<tcp::socket>> conn(std::move(stream), std::move(handler), true);
  co_await conn.run(false);
}

}  // namespace

asio::awaitable<void> serveHttp1(asio::ip::tcp::socket socket, Handler handler) {
  return servePlain(std::make_unique<PlainConnection>(std::move(socket), std::move(handler), false));
}

asio::awaitable<void> serveHttp1Tls(asio::ssl::stream<asio::ip::tcp::socket> stream, Handler handler) {
  return serveTls(std::move(stream), std::move(handler));
}

}  // namespace tarnwell::proxy
