#include "proxy/server/http1_session.h"

#include "proxy/server/budget.h"
#include "proxy/server/client_input.h"
#include "proxy/server/gone_watch.h"
#include "proxy/server/http1_request.h"
#include "proxy/server/http1_writer.h"
#include "proxy/server/listener.h"
#include "proxy/server/request_runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <cassert>
#include <vector>

namespace tarnwell::proxy {
namespace {

namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Buffer capacity a connection keeps from one request to the next; what one
// request grew beyond it goes back.
constexpr std::size_t kKeepBetween = 16 * 1024;
// An unread request body up to this size is read away to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How far the handler has got with the request's body.
enum class RequestBody {
  Unread,   // nothing read yet
  Reading,  // some read, more to come
  Ended,    // all of it read (or there was none)
  Failed,   // the client broke it off or framed it wrongly; nothing more can be read
};

// "Expect: 100-continue" for the current request.
enum class Continue { NotAsked, Expected, Sent };

// How a run of requests on one connection ended.
enum class AfterRequests {
  Idle,        // the last answer went out whole and nothing more has come: park
  Close,       // the connection ends (orderly, or already cut)
  HandedOver,  // the stream went to an upgrade tunnel; nothing here touches it again
};

std::string remoteText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : formatRemote(ep);
}

// The connection's stream handed over for an upgrade tunnel.
class TakenStream final : public ClientStream {
 public:
  explicit TakenStream(ClientTransport t) : transport_(std::move(t)), input_(transport_) {}
  asio::awaitable<util::Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    ReadOutcome r = co_await input_.readSome(static_cast<char*>(buf.data()), buf.size());
    if (r.What == ReadOutcome::Kind::Bytes) co_return r.Bytes;
    if (r.What == ReadOutcome::Kind::Ended) co_return util::Error("read: EOF");
    co_return r.Why;
  }
  asio::awaitable<util::Result<void>> writeAll(asio::const_buffer buf) override {
    co_return co_await transport_.writeAll(buf);
  }
  void close() override { transport_.close(); }

 private:
  ClientTransport transport_;
  ClientInput input_;
};

class ExchangePool;

// What a connection keeps from accept to close: its transport, its input,
// the handler and the client's address. An idle connection is this alone,
// parked on its input's wait; the request state is made when the next
// request comes and freed when the connection goes idle again.
class Http1Core final : public ClientInput::Parked {
 public:
  Http1Core(ClientTransport transport, Handler handler, std::string remote)
      : Transport(std::move(transport)), RequestHandler(std::move(handler)), RemoteAddr(std::move(remote)) {}

  void wake(std::unique_ptr<Parked> self) override;

  ClientTransport Transport;
  ClientInput Input{Transport};
  Handler RequestHandler;
  std::string RemoteAddr;
  ExchangePool* Pool = nullptr;  // its event loop's, found on the first request
};

asio::awaitable<void> serveConnection(std::unique_ptr<Http1Core> core);

// The requests of one connection while they come back to back, one at a
// time: reads each head, admits it, runs it and drains what the handler left
// of its body. It is each request's BodySource and ResponseSink; what
// belongs to one request is in turn_ (reset for each), the answer's
// progress in writer_.
class Http1Exchange final : public BodySource, public ResponseSink, public BodyPipe {
 public:
  // Made once per event loop (ExchangePool) and used by one connection after
  // another.
  explicit Http1Exchange(const asio::any_io_executor& ex) : writer_(ex), gone_(ex), headDraw_(headPool(), kHeadAllowance) {}

  // The connection whose requests come next.
  void attach(Http1Core& core) {
    assert(!core_ && "one connection at a time");
    core_ = &core;
    writer_.attach(core.Transport);
    gone_.reset();
    handedOver_ = false;
    req_.Tls = core.Transport.tls();
    req_.RemoteAddr = core.RemoteAddr;
  }
  // Lets go of the connection, keeping buffers of at most `keep` bytes each.
  void detach(std::size_t keep) {
    reset();
    writer_.trim(keep);
    req_.Fields.recycle(keep);
    trailers_.recycle(keep);
    core_ = nullptr;
  }
  Http1Exchange(const Http1Exchange&) = delete;
  Http1Exchange& operator=(const Http1Exchange&) = delete;

  asio::awaitable<AfterRequests> serve();

  // BodySource
  std::optional<std::uint64_t> declaredLength() const override { return turn_.Declared; }
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override;
  const HeaderFields& trailers() const override { return trailers_; }

  // ResponseSink
  void setHead(int status, HeaderFields fields) override { writer_.setHead(status, std::move(fields)); }
  asio::awaitable<util::Result<void>> write(asio::const_buffer data, bool flush) override {
    return writer_.write(data, flush);
  }
  asio::awaitable<util::Result<void>> flush() override { return writer_.flush(); }
  asio::awaitable<util::Result<void>> finish(HeaderFields trailers) override {
    return writer_.finish(std::move(trailers));
  }
  void cut() override { closeNow(); }
  bool headSent() const override { return writer_.headOut(); }
  void watchGone(std::function<void()> onGone) override {
    gone_.watch(std::move(onGone));
    watchSocket();
  }
  void unwatchGone() override {
    gone_.unwatch();
    core_->Input.unwatch();
  }
  bool clientGone() override;
  BodyPipe* bodyPipe() override { return writer_.takesPipe() ? this : nullptr; }
  bool canTakeOver() const override { return !handedOver_ && !writer_.stopped(); }
  util::Result<TakenOver> takeOver() override;

  // BodyPipe
  asio::awaitable<util::Result<std::size_t>> moveFromPipe(int pipeFd, std::size_t n) override {
    return writer_.moveFromPipe(pipeFd, n);
  }

 private:
  // One request, reset by assignment for each.
  struct Turn {
    std::optional<std::uint64_t> Declared;  // the request's Content-Length; none for chunked
    RequestBody Body = RequestBody::Unread;
    Continue Expect = Continue::NotAsked;
    bool KeepAlive = false;   // true when the request allows another one after it
    bool CloseAfter = false;  // true when the request itself ends the connection (its body failed)
  };

  enum class HeadRead { Ready, Closed, Refused };

  void reset();
  asio::awaitable<HeadRead> readHead(Refusal& refusal);
  // Admission's own checks, then the head's memory against the budget.
  HeadRead admit(Refusal& refusal);
  void begin();
  asio::awaitable<bool> drainBody();
  // Another request may follow this one on the connection.
  bool reusable() const {
    return writer_.state() == AnswerState::Finished && !writer_.closeAfter() && !writer_.stopped() &&
           !turn_.CloseAfter && turn_.KeepAlive && !gone_.left();
  }
  void bodyEnded() {
    assert(turn_.Body != RequestBody::Failed && "a failed body does not end well later");
    turn_.Body = RequestBody::Ended;
    // The socket was the body's; now the client-gone watch can look at it.
    watchSocket();
  }
  void bodyFailed(bool clientLeft) {
    turn_.Body = RequestBody::Failed;
    turn_.CloseAfter = true;
    if (clientLeft) gone_.clientLeft();
  }
  // Starts the input's watch where nothing else reads the socket.
  void watchSocket() {
    if (gone_.watching() && turn_.Body == RequestBody::Ended && core_->Input.buffered().empty() && !handedOver_ &&
        !writer_.stopped()) {
      core_->Input.watch(gone_);
    }
  }
  void closeNow() {
    if (handedOver_) return;
    writer_.stop();
    core_->Input.unwatch();
    core_->Transport.close();
  }

  Http1Core* core_ = nullptr;  // while attached
  Http1Writer writer_;
  GoneWatch gone_;
  PoolDraw headDraw_;  // the head's bytes beyond its allowance
  Turn turn_;
  bool handedOver_ = false;  // true once takeOver() gave the stream away
  std::optional<RequestParser> parser_;  // the current request's, from its first byte to its last
  Request req_;
  HeaderFields trailers_;
};

// ---- reading requests ----

void Http1Exchange::reset() {
  turn_ = Turn{};
  parser_.reset();
  unwatchGone();
  req_.Method.clear();
  req_.Target.clear();
  if (req_.Target.capacity() > kKeepBetween) std::string().swap(req_.Target);
  req_.HostValue.clear();
  req_.Version = 11;
  req_.Fields.recycle(kKeepBetween);
  trailers_.recycle(kKeepBetween);
  headDraw_.release();
}

asio::awaitable<Http1Exchange::HeadRead> Http1Exchange::readHead(Refusal& refusal) {
  RequestParser& parser = parser_.emplace(req_, trailers_);
  for (;;) {
    std::string_view in = core_->Input.buffered();
    if (!in.empty()) {
      error_code ec;
      core_->Input.consume(parser.feed(asio::buffer(in.data(), in.size()), ec));
      if (!ec && parser.is_header_done()) co_return HeadRead::Ready;
      if (ec && ec != http::error::need_more) {
        refusal = refusalForParseError(ec);
        co_return HeadRead::Refused;
      }
    }
    // An unfinished head holds the buffer: what the next read may grow it to
    // is counted before reading.
    if (!headDraw_.cover(core_->Input.bufferBytesAfterRead())) {
      refusal = Refusal{431, ""};
      co_return HeadRead::Refused;
    }
    // A client leaving between requests, or in the middle of a head, gets no answer.
    ReadOutcome got = co_await core_->Input.fill();
    if (got.What != ReadOutcome::Kind::Bytes) co_return HeadRead::Closed;
  }
}

Http1Exchange::HeadRead Http1Exchange::admit(Refusal& refusal) {
  Admission admission = admitRequest(req_, parser_->Facts);
  if (admission.Refused) {
    refusal = *admission.Refused;
    return HeadRead::Refused;
  }
  if (admission.HostValue) req_.HostValue = std::move(*admission.HostValue);
  if (admission.Target) req_.Target = std::move(*admission.Target);
  // The parsed head is held while the request is served.
  std::size_t held = core_->Input.bufferBytes() + req_.Fields.capacityBytes() + req_.Target.capacity();
  if (!headDraw_.cover(held)) {
    refusal = Refusal{431, ""};
    return HeadRead::Refused;
  }
  return HeadRead::Ready;
}

void Http1Exchange::begin() {
  RequestParser& parser = *parser_;
  turn_.KeepAlive = parser.keep_alive();
  AnswerFacts facts;
  facts.HeadRequest = req_.Method == "HEAD";
  facts.Http11 = req_.Version >= 11;
  facts.KeepAlive = turn_.KeepAlive;
  if (parser.Facts.ExpectContinue && facts.Http11) turn_.Expect = Continue::Expected;
  if (parser.is_done()) {
    turn_.Declared = 0;
    turn_.Body = RequestBody::Ended;
  } else if (auto cl = parser.content_length()) {
    turn_.Declared = *cl;
  }
  parser.eager(true);
  writer_.begin(facts);
}

asio::awaitable<AfterRequests> Http1Exchange::serve() {
  assert(core_);
  for (;;) {
    reset();
    Refusal refusal;
    HeadRead got = co_await readHead(refusal);
    if (got == HeadRead::Ready) got = admit(refusal);
    if (got == HeadRead::Closed) co_return AfterRequests::Close;
    if (got == HeadRead::Refused) {
      auto sent = co_await writer_.writeRaw(refusalAnswer(refusal));
      (void)sent;
      co_return AfterRequests::Close;
    }

    begin();
    co_await runRequest(req_, *this, *this, core_->RequestHandler);
    if (handedOver_) co_return AfterRequests::HandedOver;
    if (!reusable()) co_return AfterRequests::Close;
    if (turn_.Body != RequestBody::Ended) {
      // A client still waiting for "100 Continue" has not sent the body.
      if (turn_.Expect == Continue::Expected) co_return AfterRequests::Close;
      bool drained = co_await drainBody();
      if (!drained) co_return AfterRequests::Close;
    }
    if (!core_->Input.holdsUnread()) co_return AfterRequests::Idle;
  }
}

// Reads away what the handler left of the request body, up to a bound.
asio::awaitable<bool> Http1Exchange::drainBody() {
  // Thrown away, so one buffer serves the thread.
  thread_local std::array<char, 8192> scratch;
  std::size_t total = 0;
  while (total <= kDrainLimit) {
    auto n = co_await read(asio::buffer(scratch));
    if (!n) co_return false;
    if (*n == 0) co_return true;
    total += *n;
  }
  co_return false;
}

// ---- the request body ----

asio::awaitable<util::Result<std::size_t>> Http1Exchange::read(asio::mutable_buffer buf) {
  assert(!handedOver_);
  if (turn_.Body == RequestBody::Ended) co_return std::size_t{0};
  if (turn_.Body == RequestBody::Failed || !parser_) co_return util::Error("http: invalid read on a finished request body");
  if (buf.size() == 0) co_return std::size_t{0};
  if (turn_.Expect == Continue::Expected) {
    turn_.Expect = Continue::Sent;
    // Once the answer's head is on its way, a 100 would come after it.
    if (!writer_.headOut()) {
      auto sent = co_await writer_.writeInterim(kContinue);
      if (!sent) {
        bodyFailed(false);
        closeNow();
        co_return sent.error();
      }
    }
  }
  turn_.Body = RequestBody::Reading;
  for (;;) {
    std::string_view in = core_->Input.buffered();
    if (!in.empty()) {
      parser_->setDestination(buf);
      error_code ec;
      core_->Input.consume(parser_->feed(asio::buffer(in.data(), in.size()), ec));
      if (ec == http::error::header_limit) {
        bodyFailed(false);
        co_return util::Error("http: chunk lines or trailers of the request body are too long", ec);
      }
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        bodyFailed(false);
        co_return util::Error("http: malformed request body: " + ec.message(), ec);
      }
      if (parser_->is_done()) bodyEnded();
      if (parser_->copied() > 0 || turn_.Body == RequestBody::Ended) co_return parser_->copied();
    }
    ReadOutcome got = co_await core_->Input.fill();
    if (got.What != ReadOutcome::Kind::Bytes) {
      bool eof = got.What == ReadOutcome::Kind::Ended;
      bodyFailed(true);
      if (eof) co_return util::Error("unexpected EOF");
      co_return got.Why;
    }
  }
}

// ---- the client-gone watch ----

bool Http1Exchange::clientGone() {
  if (gone_.left() || writer_.stopped()) return true;
  if (turn_.Body != RequestBody::Ended) return false;
  if (core_->Input.goneNow()) gone_.clientLeft();
  return gone_.left();
}

util::Result<TakenOver> Http1Exchange::takeOver() {
  if (!canTakeOver()) return util::Error("http: connection cannot be taken over");
  unwatchGone();
  TakenOver t;
  t.Leftover = core_->Input.takeBuffered();
  t.Stream = std::make_unique<TakenStream>(std::move(core_->Transport));
  handedOver_ = true;
  writer_.stop();
  return t;
}

// ---- the connection ----

// The request state of one event loop's connections, kept between their
// requests: an idle connection holds none, and a connection that wakes
// takes one already made, buffers and all, rather than allocating one for
// every request. A service of the event loop, so it ends with it.
class ExchangePool final : public asio::execution_context::service {
 public:
  using key_type = ExchangePool;
  static inline asio::execution_context::id id;

  explicit ExchangePool(asio::execution_context& ctx) : service(ctx) {}
  static ExchangePool& of(const asio::any_io_executor& ex) {
    return asio::use_service<ExchangePool>(asio::query(ex, asio::execution::context));
  }

  std::unique_ptr<Http1Exchange> take(Http1Core& core, const asio::any_io_executor& ex) {
    std::unique_ptr<Http1Exchange> exchange;
    if (free_.empty()) {
      exchange = std::make_unique<Http1Exchange>(ex);
    } else {
      exchange = std::move(free_.back());
      free_.pop_back();
    }
    exchange->attach(core);
    return exchange;
  }
  void give(std::unique_ptr<Http1Exchange> exchange) {
    // What one request grew beyond this goes back now; what a few requests
    // in flight at once need stays.
    constexpr std::size_t kKeepPooled = 4 * 1024;
    constexpr std::size_t kMaxPooled = 32;
    exchange->detach(kKeepPooled);
    if (free_.size() < kMaxPooled) free_.push_back(std::move(exchange));
  }

 private:
  void shutdown() override { free_.clear(); }

  std::vector<std::unique_ptr<Http1Exchange>> free_;
};

void Http1Core::wake(std::unique_ptr<Parked> self) {
  std::unique_ptr<Http1Core> core(static_cast<Http1Core*>(self.release()));
  auto executor = core->Transport.socket().get_executor();
  asio::co_spawn(executor, serveConnection(std::move(core)), LogEscaped{"connection"});
}

// Serves requests while they come; then parks the connection, hands it
// over, or closes it with a moment for the client to read the last answer
// (closing with its bytes unread would reset the connection under it).
asio::awaitable<void> serveConnection(std::unique_ptr<Http1Core> core) {
  AfterRequests after = AfterRequests::Close;
  {
    auto executor = core->Transport.socket().get_executor();
    if (!core->Pool) core->Pool = &ExchangePool::of(executor);
    ExchangePool& pool = *core->Pool;
    auto exchange = pool.take(*core, executor);
    after = co_await exchange->serve();
    pool.give(std::move(exchange));
  }
  Http1Core& c = *core;
  switch (after) {
    case AfterRequests::Idle:
      c.Input.releaseIfEmpty();
      ClientInput::park(std::move(core), c.Input);
      co_return;
    case AfterRequests::HandedOver:
      co_return;
    case AfterRequests::Close:
      break;
  }
  if (!c.Transport.isOpen()) co_return;
  c.Transport.endSending();
  co_await c.Input.drainBeforeClose();
  c.Transport.close();
}

}  // namespace

asio::awaitable<void> serveHttp1(tcp::socket socket, Handler handler) {
  std::string remote = remoteText(socket);
  auto core = std::make_unique<Http1Core>(ClientTransport(std::move(socket)), std::move(handler), std::move(remote));
  return serveConnection(std::move(core));
}

asio::awaitable<void> serveHttp1(ClientTransport transport, Handler handler, std::string remoteAddr) {
  auto core = std::make_unique<Http1Core>(std::move(transport), std::move(handler), std::move(remoteAddr));
  return serveConnection(std::move(core));
}

}  // namespace tarnwell::proxy
