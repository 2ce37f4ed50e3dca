#include "proxy/server/http1_session.h"

#include "proxy/server/gone_watch.h"
#include "proxy/server/http1_answer.h"
#include "proxy/server/http1_request.h"
#include "proxy/server/listener.h"
#include "proxy/server/query_warning.h"
#include "proxy/server/response_head.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
// Answer bytes are gathered up to this size before they go to the socket,
// and a head waits for this much body to guess a Content-Type from.
constexpr std::size_t kOutLimit = 32 * 1024;
// Buffer capacity a connection keeps from one request to the next; what one
// request grew beyond it goes back.
constexpr std::size_t kKeepBetween = 16 * 1024;
// An unread request body up to this size is read away to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Bounded wait for the client to read our last answer before the socket closes.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, tcp::socket>;

template <class Stream>
asio::basic_socket<tcp>& lowest(Stream& s) {
  return s.lowest_layer();
}
inline tcp::socket& rawSocket(tcp::socket& s) { return s; }
inline tcp::socket& rawSocket(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

std::string remoteText(const asio::basic_socket<tcp>& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : formatRemote(ep);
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

// The connection's stream handed over for an upgrade tunnel.
template <class Stream>
class TakenStream final : public ClientStream {
 public:
  explicit TakenStream(Stream s) : stream_(std::move(s)) {}
  asio::awaitable<util::Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await stream_.async_read_some(buf, kAwait);
    if (ec) co_return util::Error("read: " + util::errorText(ec), ec);
    co_return n;
  }
  asio::awaitable<util::Result<void>> writeAll(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(stream_, buf, kAwait);
    if (ec) co_return util::Error("write: " + util::errorText(ec), ec);
    co_return util::Result<void>{};
  }
  void close() override {
    error_code ignored;
    lowest(stream_).close(ignored);
  }

 private:
  Stream stream_;
};

template <class Stream>
class Http1Connection;
using PlainConnection = Http1Connection<tcp::socket>;
asio::awaitable<void> servePlain(std::unique_ptr<PlainConnection> conn);

// Memory straight from the heap at the size asked. Asio's per-thread cache
// of freed blocks hands out the first block big enough, so a small
// operation that then waits for long could keep a block several times its
// size.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// Where a connection is in its life.
enum class Phase {
  ReadingHead,  // waiting for a request head or reading one
  Serving,      // a handler (or the server itself) answers the request
  Draining,     // reading away a request body the handler left unread
  Closing,      // nothing more goes out; the socket is closed or about to be
  HandedOver,   // the stream went to an upgrade tunnel; nothing here touches it
};

// "Expect: 100-continue" for the current request.
enum class Continue { NotAsked, Expected, Writing, Sent };

// The one peek at a connection's socket. Nothing is consumed, so bytes of
// a next request stay in the socket and a take-over gets the stream
// untouched; unlike a wait for readability it needs no change to the
// socket's event registration. While a request is served it is the
// client-gone watch; when the connection goes idle it becomes the wait for
// the next request and owns the connection's core (parked), which then has
// no request state and no coroutine frame at all. Its completion ends in
// exactly one of these ways:
//  - the core was freed meanwhile: the alive token is empty; nothing;
//  - stop() or a later start() superseded it (the generation differs): nothing;
//  - serving: the core tells its connection (peeked): the end of the stream
//    or an error is a client gone, a byte is a next request (the client is
//    there), a cancellation is nothing;
//  - parked, a byte: the core is resumed, a new connection and coroutine;
//  - parked, the end of the stream, an error or a cancellation: the core
//    is freed;
//  - the handler is destroyed without running (its event loop shutting
//    down): a parked core is freed with it.
template <class Owner>
class SocketPeek {
 public:
  explicit SocketPeek(Owner& owner) : owner_(owner) {}
  ~SocketPeek() {
    if (alive_) *alive_ = nullptr;
  }
  SocketPeek(const SocketPeek&) = delete;
  SocketPeek& operator=(const SocketPeek&) = delete;

  bool pending() const { return pending_; }
  void start(tcp::socket& socket) {
    pending_ = true;
    if (!alive_) alive_ = std::make_shared<SocketPeek*>(this);
    socket.async_receive(asio::buffer(&byte_, 1), tcp::socket::message_peek, Handler(alive_, ++generation_));
  }
  void stop(tcp::socket& socket) {
    if (!pending_) return;
    pending_ = false;
    ++generation_;
    error_code ignored;
    socket.cancel(ignored);
  }
  // Hands the core to the peek, which owns it until it completes.
  void park(std::unique_ptr<Owner> self, tcp::socket& socket) {
    parked_ = std::move(self);
    // The last request's watch may be pending still: it serves as the wait.
    if (!pending_) start(socket);
  }

 private:
  struct Handler {
    std::shared_ptr<SocketPeek*> Alive;  // null inside once the core is freed
    std::uint64_t Generation = 0;
    bool Ran = false;

    // The operation may wait as long as the connection stays idle.
    using allocator_type = ExactAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }

    Handler(std::shared_ptr<SocketPeek*> alive, std::uint64_t generation)
        : Alive(std::move(alive)), Generation(generation) {}
    Handler(Handler&& o) noexcept : Alive(std::move(o.Alive)), Generation(o.Generation), Ran(o.Ran) {}
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    ~Handler() {
      if (!Ran && Alive && *Alive) (*Alive)->parked_.reset();
    }
    void operator()(const error_code& ec, std::size_t) {
      Ran = true;
      if (Alive && *Alive) (*Alive)->done(Generation, ec);
    }
  };

  void done(std::uint64_t generation, const error_code& ec) {
    if (generation != generation_) return;
    pending_ = false;
    if (!parked_) return owner_.peeked(ec);
    auto self = std::move(parked_);
    if (ec) return;  // the connection ends with `self`
    Owner::resume(std::move(self));
  }

  Owner& owner_;
  std::shared_ptr<SocketPeek*> alive_;  // points here while the core lives
  std::unique_ptr<Owner> parked_;       // while parked: the core itself
  std::uint64_t generation_ = 0;
  bool pending_ = false;
  char byte_ = 0;
};

// What a connection keeps from its start to its end: the stream, the
// handler, the client's address and the one peek. An idle plain connection
// is this alone: the Http1Connection with a request's state is made when the
// next request comes and freed when the connection goes idle again.
template <class Stream>
struct ConnectionCore {
  ConnectionCore(Stream s, Handler h)
      : Transport(std::move(s)), RequestHandler(std::move(h)), RemoteAddr(remoteText(lowest(Transport))) {}
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // The peek completed while a request was served.
  void peeked(const error_code& ec);
  // A parked core's next request has come.
  static void resume(std::unique_ptr<ConnectionCore> self);

  Stream Transport;
  Handler RequestHandler;
  std::string RemoteAddr;
  Http1Connection<Stream>* Serving = nullptr;  // while a request is served
  SocketPeek<ConnectionCore> Peek{*this};
};

// One client connection: reads requests one after another, runs the handler
// for each and writes the answers in order. It is its own BodySource and
// ResponseSink; what belongs to one request is in turn_, reset for each.
template <class Stream>
class Http1Connection final : public BodySource, public ResponseSink, public BodyPipe {
 public:
  using Core = ConnectionCore<Stream>;

  Http1Connection(std::unique_ptr<Core> core, bool tls)
      : core_(std::move(core)),
        stream_(core_->Transport),
        handler_(core_->RequestHandler),
        peek_(core_->Peek),
        gone_(stream_.get_executor()) {
    core_->Serving = this;
    req_.Tls = tls;
    req_.RemoteAddr = core_->RemoteAddr;
  }
  ~Http1Connection() override {
    if (core_) core_->Serving = nullptr;
  }
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Serves requests until the connection ends. With mayPark, returns true
  // instead of waiting when the connection has gone idle after a request.
  asio::awaitable<bool> run(bool mayPark);
  // Waits for the next request with nothing but the core and its peek: no
  // request state and no coroutine frame for an idle keep-alive connection.
  static void park(std::unique_ptr<Http1Connection> self);
  // The core's peek completed while this connection served a request.
  void peeked(const error_code& ec);

  // BodySource
  std::optional<std::uint64_t> declaredLength() const override { return turn_.Declared; }
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override;
  const HeaderFields& trailers() const override { return trailers_; }

  // ResponseSink
  void setHead(int status, HeaderFields fields) override {
    if (turn_.HeadOut) return;
    turn_.Status = status;
    answerFields_ = std::move(fields);
  }
  asio::awaitable<util::Result<void>> write(asio::const_buffer data, bool flush) override;
  asio::awaitable<util::Result<void>> flush() override;
  asio::awaitable<util::Result<void>> finish(HeaderFields trailers) override;
  void cut() override { closeNow(); }
  bool headSent() const override { return turn_.HeadOut; }
  void watchGone(std::function<void()> onGone) override;
  void unwatchGone() override { gone_.unwatch(); }
  bool clientGone() override;
  BodyPipe* bodyPipe() override;
  // Not while a TLS read-ahead holds the stream (see readAhead).
  bool canTakeOver() const override { return phase_ == Phase::Serving && !readingAhead_; }
  util::Result<TakenOver> takeOver() override;

  // BodyPipe
  asio::awaitable<util::Result<std::size_t>> moveFromPipe(int pipeFd, std::size_t n) override;

 private:
  // One request and its answer, reset by assignment for each request.
  struct Turn {
    std::optional<std::uint64_t> Declared;  // the request's Content-Length; none for chunked
    bool BodyDone = false;
    bool BodyFailed = false;
    bool KeepAlive = false;
    bool HeadRequest = false;
    bool Http11 = true;
    Continue Expect = Continue::NotAsked;

    int Status = 200;
    bool HeadOut = false;  // the answer's head is built (queued or sent)
    bool Finished = false;
    FramingChoice Framing;  // once HeadOut
    std::uint64_t BodySent = 0;
    bool CloseAfter = false;
  };

  enum class HeadRead { Ready, Closed, Refused };

  // Another request may follow this one on the connection.
  bool reusable() const {
    return phase_ == Phase::Serving && turn_.Finished && !turn_.CloseAfter && turn_.KeepAlive && !gone_.left();
  }
  // Answer body bytes go to the client at all.
  bool bodyGoes() const { return turn_.Framing.BodyGoes && turn_.Framing.Framing != AnswerFraming::None; }
  // The answer is over for whatever reason: nothing more may be written.
  bool answerOver() const { return turn_.Finished || phase_ == Phase::Closing || phase_ == Phase::HandedOver; }

  void beginTurn(RequestParser& parser);
  void recycle();
  asio::awaitable<HeadRead> readHead(RequestParser& parser, Refusal& refusal);
  asio::awaitable<error_code> fill();
  asio::awaitable<error_code> fillWhenIdle();
  asio::awaitable<void> writeRaw(std::string bytes);
  asio::awaitable<void> answerOptionsStar();
  asio::awaitable<bool> drainBody();
  asio::awaitable<void> lingerClose();
  asio::awaitable<void> waitForContinue();
  void bodyEnded();
  void bodyFailed(bool clientLeft);
  void readAhead();
  asio::awaitable<void> awaitReadAhead();
  void closeNow() {
    if (phase_ == Phase::HandedOver) return;
    phase_ = Phase::Closing;
    error_code ignored;
    lowest(stream_).close(ignored);
  }

  // Starts the client-gone watch's peek where the socket is free for it.
  void watchSocket() {
    if (gone_.watching() && turn_.BodyDone && !peek_.pending() && in_.size() == 0 && phase_ == Phase::Serving) {
      peek_.start(rawSocket(stream_));
    }
  }

  void startAnswer(bool finishing, bool trailers);
  asio::awaitable<util::Result<void>> writeOut(std::string_view extra = {});

  std::unique_ptr<Core> core_;
  Stream& stream_;
  Handler& handler_;
  SocketPeek<Core>& peek_;
  Phase phase_ = Phase::ReadingHead;
  Turn turn_;
  RequestParser* parser_ = nullptr;  // the current request's, while it is read

  // Kept from one request to the next, bounded by recycle().
  beast::flat_buffer in_;
  std::string out_;   // answer bytes not yet written
  std::string hold_;  // body bytes held back with the head
  Request req_;
  HeaderFields trailers_;
  HeaderFields answerFields_;

  GoneWatch gone_;
  // TLS only: the read started when bytes came in while a request was
  // served, which may be the client's close_notify (see readAhead).
  bool readingAhead_ = false;
  error_code readAheadEnd_;
  std::unique_ptr<asio::steady_timer> readAheadDone_;
  char idleByte_ = 0;  // the idle read's peek, while the serving coroutine waits
  // Made only when an answer waits for a "100 Continue" still being written.
  std::unique_ptr<asio::steady_timer> continueDone_;
};

// ---- reading requests ----

template <class Stream>
asio::awaitable<error_code> Http1Connection<Stream>::fill() {
  auto [ec, n] = co_await stream_.async_read_some(in_.prepare(kReadSize), kAwait);
  in_.commit(n);
  co_return ec;
}

// Waits for the next request with nothing allocated, then reads what came.
// Plain sockets only: a TLS stream may hold decrypted bytes the socket no
// longer shows.
template <class Stream>
asio::awaitable<error_code> Http1Connection<Stream>::fillWhenIdle() {
  for (;;) {
    ssize_t n = readArrived(lowest(stream_).native_handle(), in_);
    if (n > 0) co_return error_code();
    if (n == 0) co_return error_code(asio::error::eof);
    if (n == -EINTR) continue;
    if (n != -EAGAIN && n != -EWOULDBLOCK) co_return error_code(int(-n), boost::system::system_category());
    // A one-byte peek waits for the next request without allocating and,
    // unlike a readiness wait, without re-arming the socket's registration.
    auto [ec, peeked] = co_await rawSocket(stream_).async_receive(asio::buffer(&idleByte_, 1),
                                                                  tcp::socket::message_peek, kAwait);
    if (ec) co_return ec;
  }
}

template <class Stream>
asio::awaitable<typename Http1Connection<Stream>::HeadRead> Http1Connection<Stream>::readHead(RequestParser& parser,
                                                                                            Refusal& refusal) {
  if constexpr (!kIsTls<Stream>) {
    if (in_.size() == 0 && co_await fillWhenIdle()) co_return HeadRead::Closed;
  }
  for (;;) {
    if (in_.size() > 0) {
      error_code ec;
      in_.consume(parser.feed(in_.data(), ec));
      if (!ec && parser.is_header_done()) co_return HeadRead::Ready;
      if (ec && ec != http::error::need_more) {
        refusal = refusalForParseError(ec);
        co_return HeadRead::Refused;
      }
    }
    // A client leaving between requests, or in the middle of a head, gets no answer.
    if (co_await fill()) co_return HeadRead::Closed;
  }
}

template <class Stream>
void Http1Connection<Stream>::beginTurn(RequestParser& parser) {
  turn_.KeepAlive = parser.keep_alive();
  turn_.HeadRequest = req_.Method == "HEAD";
  turn_.Http11 = req_.Version >= 11;
  if (parser.Facts.ExpectContinue && turn_.Http11) turn_.Expect = Continue::Expected;
  if (parser.is_done()) {
    turn_.Declared = 0;
    turn_.BodyDone = true;
  } else if (auto cl = parser.content_length()) {
    turn_.Declared = *cl;
  }
  parser.eager(true);
  parser_ = &parser;
}

// The state of one request goes; the buffers stay for the next one, as far
// as they are within what a connection keeps.
template <class Stream>
void Http1Connection<Stream>::recycle() {
  turn_ = Turn{};
  parser_ = nullptr;
  req_.Method.clear();
  req_.Target.clear();
  if (req_.Target.capacity() > kKeepBetween) std::string().swap(req_.Target);
  req_.HostValue.clear();
  req_.Version = 11;
  req_.Fields.recycle(kKeepBetween);
  trailers_.recycle(kKeepBetween);
  answerFields_.recycle(kKeepBetween);
  hold_.clear();
  if (out_.capacity() > kKeepBetween) std::string().swap(out_);
  if (hold_.capacity() > kKeepBetween) std::string().swap(hold_);
  if (in_.size() == 0 && in_.capacity() > 4 * kReadSize) in_.shrink_to_fit();
}

template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::run(bool mayPark) {
  bool first = true;
  for (;;) {
    if (readingAhead_) co_await awaitReadAhead();
    if (readAheadEnd_) break;
    recycle();
    if (mayPark && !first && in_.size() == 0) {
      // Idle: the caller parks the connection's core on its peek.
      co_return true;
    }
    first = false;
    // The socket is this coroutine's to read again.
    peek_.stop(rawSocket(stream_));
    phase_ = Phase::ReadingHead;
    std::optional<RequestParser> parser(std::in_place, req_, trailers_);
    Refusal refusal;
    HeadRead got = co_await readHead(*parser, refusal);
    if (got == HeadRead::Closed) break;
    if (got == HeadRead::Ready) {
      Admission admission = admitRequest(req_, parser->Facts);
      if (admission.Refused) {
        refusal = *admission.Refused;
        got = HeadRead::Refused;
      } else {
        if (admission.HostValue) req_.HostValue = std::move(*admission.HostValue);
        if (admission.Target) req_.Target = std::move(*admission.Target);
      }
    }
    if (got == HeadRead::Refused) {
      co_await writeRaw(refusalAnswer(refusal));
      break;
    }

    beginTurn(*parser);
    phase_ = Phase::Serving;
    if (answeredByServer(req_)) {
      co_await answerOptionsStar();
    } else {
      // A failure of the handler's own ends this connection, not the others.
      std::string bug;
      try {
        co_await handler_(req_, *this, *this);
      } catch (const std::exception& e) {
        bug = e.what();
      } catch (...) {
        bug = "unknown exception";
      }
      if (!bug.empty()) {
        util::logf("http: panic serving %s: %s", req_.RemoteAddr.c_str(), bug.c_str());
        closeNow();
      }
    }
    if (phase_ == Phase::HandedOver) co_return false;
    if (!answerOver()) co_await finish({});
    warnIfQueryHasSemicolon(req_.Target);
    if (!reusable()) break;
    if (!turn_.BodyDone) {
      // A client still waiting for "100 Continue" has not sent the body.
      if (turn_.Expect == Continue::Expected) break;
      phase_ = Phase::Draining;
      if (!co_await drainBody()) break;
    }
  }
  parser_ = nullptr;
  if (readingAhead_) {
    closeNow();
    co_await awaitReadAhead();
  }
  co_await lingerClose();
  co_return false;
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::writeRaw(std::string bytes) {
  co_await asio::async_write(stream_, asio::buffer(bytes), kAwait);
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::answerOptionsStar() {
  setHead(200, {{"Content-Length", "0"}});
  co_await finish({});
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
  if (phase_ == Phase::Closing || phase_ == Phase::HandedOver) co_return closeNow();
  phase_ = Phase::Closing;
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

// ---- the request body ----

template <class Stream>
void Http1Connection<Stream>::bodyEnded() {
  turn_.BodyDone = true;
  // The socket was the body's; now the client-gone watch can look at it.
  watchSocket();
}

template <class Stream>
void Http1Connection<Stream>::bodyFailed(bool clientLeft) {
  turn_.BodyFailed = true;
  turn_.CloseAfter = true;
  turn_.BodyDone = true;
  if (clientLeft) gone_.clientLeft();
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::waitForContinue() {
  while (turn_.Expect == Continue::Writing) {
    if (!continueDone_) continueDone_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
    continueDone_->expires_at(asio::steady_timer::time_point::max());
    co_await continueDone_->async_wait(kAwait);
  }
}

template <class Stream>
asio::awaitable<util::Result<std::size_t>> Http1Connection<Stream>::read(asio::mutable_buffer buf) {
  if (turn_.BodyDone && !turn_.BodyFailed) co_return std::size_t{0};
  if (turn_.BodyFailed || !parser_) co_return util::Error("http: invalid read on a finished request body");
  if (buf.size() == 0) co_return std::size_t{0};
  if (turn_.Expect == Continue::Expected) {
    // Once the answer's head is on its way, a 100 would come after it.
    if (turn_.HeadOut) {
      turn_.Expect = Continue::Sent;
    } else {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      turn_.Expect = Continue::Writing;
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kAwait);
      turn_.Expect = Continue::Sent;
      if (continueDone_) continueDone_->cancel();
      if (ec) {
        bodyFailed(false);
        closeNow();
        co_return util::Error("write: " + util::errorText(ec), ec);
      }
    }
  }
  for (;;) {
    if (in_.size() > 0) {
      parser_->setDestination(buf);
      error_code ec;
      in_.consume(parser_->feed(in_.data(), ec));
      if (ec == http::error::header_limit) {
        bodyFailed(false);
        co_return util::Error("http: chunk lines or trailers of the request body are too long", ec);
      }
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        bodyFailed(false);
        co_return util::Error("http: malformed request body: " + ec.message(), ec);
      }
      if (parser_->is_done()) bodyEnded();
      if (parser_->copied() > 0 || turn_.BodyDone) co_return parser_->copied();
    }
    error_code ec = co_await fill();
    if (ec) {
      bool eof = util::isEndOfStream(ec);
      bodyFailed(true);
      co_return util::Error(eof ? std::string("unexpected EOF") : "read: " + util::errorText(ec), ec);
    }
  }
}

// ---- the client-gone watch and the peek ----

template <class Stream>
void Http1Connection<Stream>::watchGone(std::function<void()> onGone) {
  gone_.watch(std::move(onGone));
  // The socket is the body's until the body has been read.
  watchSocket();
}

template <class Stream>
bool Http1Connection<Stream>::clientGone() {
  if (gone_.left() || phase_ == Phase::Closing) return true;
  if (phase_ != Phase::Serving || !turn_.BodyDone || in_.size() > 0) return false;
  // A look without consuming and without waiting: the end of the stream, or
  // an error, is a client gone.
  char byte;
  ssize_t n = ::recv(lowest(stream_).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone_.clientLeft();
  return gone_.left();
}

template <class Stream>
void Http1Connection<Stream>::peeked(const error_code& ec) {
  if (ec == asio::error::operation_aborted || phase_ != Phase::Serving) return;
  if (ec) return gone_.clientLeft();
  if constexpr (kIsTls<Stream>) readAhead();
}

// Bytes came in while a request was served. On a plain socket they are a
// next request, and the client is there; through TLS they may as well be
// the client's close_notify, which only reading tells. They are read into
// the connection's buffer, where the next request would be looked for
// anyway. The serving coroutine waits for this read before it touches the
// buffer or the stream again, so the handler may hold `this`.
template <class Stream>
void Http1Connection<Stream>::readAhead() {
  readingAhead_ = true;
  stream_.async_read_some(in_.prepare(kReadSize), [this](const error_code& ec, std::size_t n) {
    in_.commit(n);
    readingAhead_ = false;
    if (ec) {
      readAheadEnd_ = ec;
      gone_.clientLeft();
    }
    if (readAheadDone_) readAheadDone_->cancel();
  });
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::awaitReadAhead() {
  while (readingAhead_) {
    if (!readAheadDone_) readAheadDone_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
    readAheadDone_->expires_at(asio::steady_timer::time_point::max());
    co_await readAheadDone_->async_wait(kAwait);
  }
}

template <class Stream>
void Http1Connection<Stream>::park(std::unique_ptr<Http1Connection> self) {
  std::unique_ptr<Core> core = std::move(self->core_);
  core->Serving = nullptr;
  // The request state goes now, before the wait.
  self.reset();
  Core& c = *core;
  c.Peek.park(std::move(core), rawSocket(c.Transport));
}

template <class Stream>
void ConnectionCore<Stream>::peeked(const error_code& ec) {
  if (Serving) Serving->peeked(ec);
}

template <class Stream>
void ConnectionCore<Stream>::resume(std::unique_ptr<ConnectionCore> self) {
  if constexpr (!kIsTls<Stream>) {
    auto executor = self->Transport.get_executor();
    asio::co_spawn(executor, servePlain(std::make_unique<PlainConnection>(std::move(self), false)),
                   LogEscaped{"connection"});
  }
}

template <class Stream>
util::Result<TakenOver> Http1Connection<Stream>::takeOver() {
  if (!canTakeOver()) return util::Error("http: connection cannot be taken over");
  // The peek must not outlive the stream here.
  peek_.stop(rawSocket(stream_));
  TakenOver t;
  auto data = in_.data();
  t.Leftover.assign(static_cast<const char*>(data.data()), data.size());
  in_.consume(in_.size());
  t.Stream = std::make_unique<TakenStream<Stream>>(std::move(stream_));
  phase_ = Phase::HandedOver;
  return t;
}

// ---- the answer ----

// Chooses the framing and puts the head, and the body held with it, into out_.
template <class Stream>
void Http1Connection<Stream>::startAnswer(bool finishing, bool trailers) {
  turn_.HeadOut = true;
  FramingFields ff = takeFramingFields(answerFields_);
  FramingInput in;
  in.Status = turn_.Status;
  in.HeadRequest = turn_.HeadRequest;
  in.Http11 = turn_.Http11;
  in.KeepAlive = turn_.KeepAlive;
  in.Declared = ff.Declared;
  in.ConnectionClose = ff.ConnectionClose;
  in.Finishing = finishing;
  in.HeldBytes = hold_.size();
  in.Trailers = trailers;
  const FramingChoice& c = turn_.Framing = chooseFraming(in);
  if (c.CloseAfter) turn_.CloseAfter = true;
  if (!c.BodyGoes) hold_.clear();
  completeHead(answerFields_, std::string_view(hold_).substr(0, kSniffBytes));
  out_.reserve(out_.size() + hold_.size() + 32);
  writeAnswerHead(out_, turn_.Status, answerFields_, c, turn_.Http11, ff.ConnectionClose);
  if (!hold_.empty()) {
    std::string_view held = hold_;
    if (c.Framing == AnswerFraming::Length && held.size() > c.ContentLength) {
      held = held.substr(0, c.ContentLength);
      turn_.CloseAfter = true;
    }
    turn_.BodySent = held.size();
    appendBody(out_, c.Framing, held);
    hold_.clear();
  }
}

template <class Stream>
asio::awaitable<util::Result<void>> Http1Connection<Stream>::writeOut(std::string_view extra) {
  if (phase_ == Phase::Closing || phase_ == Phase::HandedOver) co_return util::Error("http: connection closed");
  if (out_.empty() && extra.empty()) co_return util::Result<void>{};
  if (turn_.Expect == Continue::Writing) co_await waitForContinue();
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(extra.data(), extra.size())};
  auto [ec, n] = co_await asio::async_write(stream_, bufs, kAwait);
  out_.clear();
  if (ec) {
    closeNow();
    co_return util::Error("write: " + util::errorText(ec), ec);
  }
  co_return util::Result<void>{};
}

template <class Stream>
asio::awaitable<util::Result<void>> Http1Connection<Stream>::write(asio::const_buffer data, bool flushNow) {
  if (answerOver()) co_return util::Error("http: write after the answer ended");
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  if (!turn_.HeadOut) {
    if (!turn_.HeadRequest) hold_.append(bytes);
    if (hold_.size() < kOutLimit && !flushNow) co_return util::Result<void>{};
    startAnswer(false, false);
    co_return co_await writeOut();
  }
  if (!bodyGoes()) co_return util::Result<void>{};
  if (turn_.Framing.Framing == AnswerFraming::Length) {
    std::uint64_t room = turn_.Framing.ContentLength - turn_.BodySent;
    if (bytes.size() > room) {
      // Only closing tells the client that the answer it got is all there is.
      turn_.BodySent += room;
      turn_.CloseAfter = true;
      appendBody(out_, AnswerFraming::Length, bytes.substr(0, room));
      co_await writeOut();
      co_return util::Error("http: wrote more than the declared Content-Length");
    }
  }
  turn_.BodySent += bytes.size();
  if (turn_.Framing.Framing != AnswerFraming::Chunked && out_.size() + bytes.size() > kOutLimit) {
    // Large piece: straight from the caller's buffer, no copy.
    co_return co_await writeOut(bytes);
  }
  appendBody(out_, turn_.Framing.Framing, bytes);
  if (flushNow || out_.size() >= kOutLimit) co_return co_await writeOut();
  co_return util::Result<void>{};
}

template <class Stream>
asio::awaitable<util::Result<void>> Http1Connection<Stream>::flush() {
  if (phase_ == Phase::Closing || phase_ == Phase::HandedOver) co_return util::Error("http: connection closed");
  if (!turn_.HeadOut) startAnswer(false, false);
  co_return co_await writeOut();
}

template <class Stream>
asio::awaitable<util::Result<void>> Http1Connection<Stream>::finish(HeaderFields trailers) {
  if (turn_.Finished) co_return util::Result<void>{};
  if (phase_ == Phase::Closing || phase_ == Phase::HandedOver) co_return util::Error("http: connection closed");
  turn_.Finished = true;
  if (!turn_.HeadOut) startAnswer(true, !trailers.empty());
  if (turn_.Framing.Framing == AnswerFraming::Chunked) appendLastChunk(out_, trailers);
  if (turn_.Framing.Framing == AnswerFraming::Length && bodyGoes() &&
      turn_.BodySent < turn_.Framing.ContentLength) {
    // Fewer bytes than declared: only closing tells the client.
    turn_.CloseAfter = true;
  }
  co_return co_await writeOut();
}

template <class Stream>
BodyPipe* Http1Connection<Stream>::bodyPipe() {
  if constexpr (kIsTls<Stream>) {
    return nullptr;
  } else {
    if (phase_ != Phase::Serving || turn_.Finished) return nullptr;
    if (turn_.HeadOut) return turn_.Framing.Framing == AnswerFraming::Length && bodyGoes() ? this : nullptr;
    // The head goes out when the pipe is first used: only where it will
    // carry a declared length and needs no more body to be complete.
    if (turn_.HeadRequest || turn_.Status / 100 == 1 || turn_.Status == 204 || turn_.Status == 304) return nullptr;
    bool declared = false, typed = false;
    for (const auto& f : answerFields_) {
      declared = declared || util::iequals(f.Name, "Content-Length");
      typed = typed || util::iequals(f.Name, "Content-Type") || util::iequals(f.Name, "Content-Encoding");
    }
    if (!declared || !(typed || hold_.size() >= kSniffBytes)) return nullptr;
    return this;
  }
}

template <class Stream>
asio::awaitable<util::Result<std::size_t>> Http1Connection<Stream>::moveFromPipe(int pipeFd, std::size_t n) {
  if (answerOver()) co_return util::Error("http: write after the answer ended");
  if (!turn_.HeadOut) startAnswer(false, false);
  if (!out_.empty()) {
    if (auto r = co_await writeOut(); !r) co_return r.error();
  }
  if (turn_.Framing.Framing != AnswerFraming::Length || !bodyGoes()) {
    co_return util::Error("http: the answer's framing takes no piped body");
  }
  n = std::size_t(std::min<std::uint64_t>(n, turn_.Framing.ContentLength - turn_.BodySent));
  if (n == 0) co_return std::size_t{0};
  tcp::socket& socket = rawSocket(stream_);
  for (;;) {
    ssize_t moved = ::splice(pipeFd, nullptr, socket.native_handle(), nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved > 0) {
      turn_.BodySent += std::uint64_t(moved);
      co_return std::size_t(moved);
    }
    if (moved == 0) co_return std::size_t{0};
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) {
      closeNow();
      co_return util::Error("write: " + util::errnoText(err), error_code(err, boost::system::system_category()));
    }
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kAwait);
    if (ec) {
      closeNow();
      co_return util::Error("write: " + util::errorText(ec), ec);
    }
  }
}

asio::awaitable<void> servePlain(std::unique_ptr<PlainConnection> conn) {
  PlainConnection& c = *conn;
  bool idle = co_await c.run(true);
  if (idle) PlainConnection::park(std::move(conn));
}

asio::awaitable<void> serveTls(asio::ssl::stream<tcp::socket> stream, Handler handler) {
  // A TLS stream may hold decrypted bytes the socket no longer shows: it
  // waits in its coroutine between requests.
  using TlsConnection = Http1Connection<asio::ssl::stream<tcp::socket>>;
  TlsConnection conn(std::make_unique<TlsConnection::Core>(std::move(stream), std::move(handler)), true);
  co_await conn.run(false);
}

}  // namespace

asio::awaitable<void> serveHttp1(asio::ip::tcp::socket socket, Handler handler) {
  auto core = std::make_unique<PlainConnection::Core>(std::move(socket), std::move(handler));
  return servePlain(std::make_unique<PlainConnection>(std::move(core), false));
}

asio::awaitable<void> serveHttp1Tls(asio::ssl::stream<asio::ip::tcp::socket> stream, Handler handler) {
  return serveTls(std::move(stream), std::move(handler));
}

}  // namespace tarnwell::proxy
