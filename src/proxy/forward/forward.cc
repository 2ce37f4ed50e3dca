#include "proxy/forward/forward.h"

#include "proxy/forward/answer_reader.h"
#include "proxy/forward/gunzip.h"
#include "proxy/forward/rewrite.h"
#include "proxy/forward/splice_pump.h"
#include "proxy/forward/tunnel.h"
#include "proxy/forward/upstream.h"
#include "util/log.h"
#include "util/text.h"
#include "util/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <charconv>
#include <exception>
#include <memory>

namespace tarnwell::proxy {
namespace {

using asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kPiece = 32 * 1024;
using util::kAwait;
// Bodies at least this long (still to come) are spliced where both ends are plain.
constexpr std::uint64_t kSpliceAtLeast = 64 * 1024;

// How an exchange ended. conclude() alone turns it into what the client
// gets and what is logged.
enum class Outcome {
  Complete,        // the answer went out whole, or a tunnel ran and ended
  TargetFailed,    // nothing of the answer reached the client: 502 and a "http: proxy error: " line
  LoopsBack,       // the target is this service itself: 508 and the same line
  BodyReadFailed,  // the target's body broke off after the head: a "http: proxy error: read body: " line, the cut
  ClientFailed,    // the client's side failed after the head: the cut, silently
};

struct Ending {
  Outcome What = Outcome::Complete;
  util::Error Why;
};

Ending ended(Outcome what, util::Error why = {}) { return {what, std::move(why)}; }

// Watches for the client leaving as long as it lives, however the scope ends.
class GoneGuard {
 public:
  GoneGuard(ResponseSink& sink, std::function<void()> onGone) : sink_(sink) { sink_.watchGone(std::move(onGone)); }
  ~GoneGuard() { sink_.unwatchGone(); }
  GoneGuard(const GoneGuard&) = delete;
  GoneGuard& operator=(const GoneGuard&) = delete;

 private:
  ResponseSink& sink_;
};

// How the answer's body is relayed, once its head is set.
struct BodyPlan {
  bool HasBody = false;
  bool Decode = false;  // gunzip what was asked for in gzip on the client's behalf
  bool FlushEach = false;
};

// One forwarded exchange: it connects, sends the request, reads the answer's
// head and relays its body through one of three pumps (plain, gunzip,
// splice). It lives in forwardRequest's frame, so everything it opens ends
// with the request.
class Exchange {
 public:
  Exchange(const Request& req, BodySource& body, ResponseSink& sink, const asio::any_io_executor& ex)
      : req_(req), body_(body), sink_(sink), conn_(ex), bodySentEvent_(ex) {}

  asio::awaitable<Ending> run(const util::Result<Target>& target);

  // The client has gone: whatever waits on the target ends at once.
  void clientLeft() {
    left_ = true;
    conn_.abort();
  }
  bool left() const { return left_; }
  bool tunnelled() const { return takenOver_; }
  void closeTarget() { conn_.close(); }

 private:
  bool goneNow() { return left_ || sink_.clientGone(); }
  void markBodySent() {
    bodySent_ = true;
    bodySentEvent_.notify();
  }
  asio::awaitable<void> sendRequest(std::string head);
  asio::awaitable<util::Result<void>> sendHeadAndBody(std::string head);
  asio::awaitable<Ending> relayAnswer();
  // Gives the client's side the answer's head.
  BodyPlan setAnswerHead(TargetHead& head);
  // Reading the answer's head failed: a failed send tells more of why.
  Ending headReadFailed(const util::Error& readError) const {
    return ended(Outcome::TargetFailed, sendError_ ? *sendError_ : readError);
  }
  asio::awaitable<Ending> relayTunnel(AnswerReader& reader, TargetHead& head);
  asio::awaitable<util::Result<std::string_view>> nextPiece(AnswerReader& reader);
  // The body through the pump the plan names.
  asio::awaitable<PumpEnd> pumpBody(AnswerReader& reader, BodyPlan plan);
  asio::awaitable<PumpEnd> plainPump(AnswerReader& reader, bool flushEach);
  asio::awaitable<PumpEnd> gunzipPump(AnswerReader& reader, bool flushEach);

  const Request& req_;
  BodySource& body_;
  ResponseSink& sink_;
  UpstreamConn conn_;
  OutgoingRequest out_;
  std::optional<util::Error> sendError_;
  bool bodySent_ = false;  // true once the request body has gone out, or failed to
  util::Event bodySentEvent_;
  bool headOnly_ = false;  // the request has no body
  bool takenOver_ = false;
  bool left_ = false;
};

asio::awaitable<Ending> Exchange::run(const util::Result<Target>& target) {
  if (!target) co_return ended(Outcome::TargetFailed, target.error());
  auto length = body_.declaredLength();
  auto out = rewriteRequest(req_, length, target->Authority);
  if (!out) co_return ended(Outcome::TargetFailed, out.error());
  out_ = std::move(*out);
  std::string head = std::move(out_.Head);

  // A client that has already gone costs no connection.
  if (goneNow()) co_return ended(Outcome::TargetFailed, util::Error("the client went away before the answer"));
  auto sent = co_await conn_.connect(*target, !length || *length > 0, head);
  if (!sent) {
    co_return ended(sent.error().Code == loopErrorCode() ? Outcome::LoopsBack : Outcome::TargetFailed, sent.error());
  }
  head.erase(0, *sent);

  if (length && *length == 0) {
    headOnly_ = true;
    markBodySent();
    if (!head.empty()) {
      if (goneNow()) co_return ended(Outcome::TargetFailed, util::Error("the client went away before the answer"));
      auto [ec, n] = co_await conn_.asyncWriteAll(asio::buffer(head), kAwait);
      if (ec) co_return ended(Outcome::TargetFailed, util::Error("write request: " + util::errorText(ec), ec));
    }
    co_return co_await relayAnswer();
  }
  using namespace asio::experimental::awaitable_operators;
  // The body goes out while the answer is read, as a target may answer (or
  // stream its answer) before it has the whole request; only the answer
  // side ends the exchange.
  auto both = co_await (sendRequest(std::move(head)) || relayAnswer());
  if (both.index() != 1) co_return ended(Outcome::TargetFailed, util::Error("the request was cancelled"));
  co_return std::get<1>(std::move(both));
}

// Writes the head and the body, then waits to be cancelled.
asio::awaitable<void> Exchange::sendRequest(std::string head) {
  auto sent = co_await sendHeadAndBody(std::move(head));
  if (!sent) sendError_ = sent.error();
  markBodySent();
  // Nothing notifies it: the answer side ending cancels the wait.
  util::Event answered(co_await asio::this_coro::executor);
  bool woken = co_await answered.wait();
  (void)woken;
}

asio::awaitable<util::Result<void>> Exchange::sendHeadAndBody(std::string head) {
  if (!head.empty()) {
    auto [ec, n] = co_await conn_.asyncWriteAll(asio::buffer(head), kAwait);
    if (ec) co_return util::Error("write request: " + util::errorText(ec), ec);
  }
  head = std::string();
  auto buf = std::make_unique<char[]>(kPiece);
  for (;;) {
    auto r = co_await body_.read(asio::buffer(buf.get(), kPiece));
    if (!r) {
      // The target would wait for the rest for ever: end the exchange.
      conn_.shutdown();
      co_return util::Error("read request body: " + r.error().Message, r.error().Code);
    }
    std::size_t n = *r;
    if (n == 0) break;
    error_code ec;
    if (out_.Chunked) {
      char size[20];
      auto len = std::to_chars(size, size + sizeof size - 2, n, 16).ptr;
      *len++ = '\r';
      *len++ = '\n';
      std::array<asio::const_buffer, 3> parts{asio::buffer(size, std::size_t(len - size)), asio::buffer(buf.get(), n),
                                              asio::buffer("\r\n", 2)};
      std::tie(ec, std::ignore) = co_await conn_.asyncWriteAll(parts, kAwait);
    } else {
      std::tie(ec, std::ignore) = co_await conn_.asyncWriteAll(asio::buffer(buf.get(), n), kAwait);
    }
    if (ec) co_return util::Error("write request body: " + util::errorText(ec), ec);
  }
  if (out_.Chunked) {
    std::string last = "0\r\n";
    for (const auto& t : body_.trailers()) {
      // A field that would break the framing is not passed on.
      if (!util::isToken(t.Name) || util::hasLineBreakOrNul(t.Value)) continue;
      last.append(t.Name).append(": ").append(t.Value).append("\r\n");
    }
    last.append("\r\n");
    auto [ec, n] = co_await conn_.asyncWriteAll(asio::buffer(last), kAwait);
    if (ec) co_return util::Error("write request body: " + util::errorText(ec), ec);
  }
  co_return util::Result<void>();
}

// The answer's head, taken from what arrived once it is all there: false
// while more must arrive.
util::Result<bool> takeHead(AnswerReader& reader, TargetHead*& head) {
  auto got = reader.head();
  if (!got) return got.error();
  head = *got;
  return head != nullptr;
}

BodyPlan Exchange::setAnswerHead(TargetHead& head) {
  BodyPlan plan;
  plan.HasBody = head.Body != AnswerBody::None;
  auto ce = firstValue(head.Fields, "Content-Encoding");
  plan.Decode = out_.AddedGzip && plan.HasBody && ce && util::iequals(*ce, "gzip");
  AnswerHead relayed = relayedAnswerHead(std::move(head.Fields), head.Body == AnswerBody::Chunked, plan.Decode);
  plan.FlushEach = relayed.FlushEach;
  sink_.setHead(head.Status, std::move(relayed.Fields));
  return plan;
}

// The head's handling is in plain functions: what they hold does not stay
// in this frame, which then fits Asio's per-thread cache of frames (up to
// 1020 bytes; a larger frame costs an allocation and a free per request).
asio::awaitable<Ending> Exchange::relayAnswer() {
  AnswerReader reader(req_.Method == "HEAD");
  TargetHead* head = nullptr;  // in the reader
  for (;;) {
    if (auto got = takeHead(reader, head); !got) {
      co_return ended(Outcome::TargetFailed, got.error());
    } else if (*got) {
      break;
    }
    auto [ec, n] = co_await conn_.asyncReadSome(reader.room(), kAwait);
    if (auto r = reader.arrived(ec, n); !r) co_return headReadFailed(r.error());
  }
  if (head->Status == 101) co_return co_await relayTunnel(reader, *head);

  const BodyPlan plan = setAnswerHead(*head);
  if (plan.FlushEach && plan.HasBody) {
    auto flushed = co_await sink_.flush();
    if (!flushed) co_return ended(Outcome::ClientFailed);
  }

  PumpEnd pumped = co_await pumpBody(reader, plan);
  switch (pumped.What) {
    case PumpEnd::Kind::TargetFailed:
      co_return ended(Outcome::BodyReadFailed, std::move(pumped.Why));
    case PumpEnd::Kind::ClientFailed:
      co_return ended(Outcome::ClientFailed);
    case PumpEnd::Kind::Done:
      break;
  }
  // Nothing more comes from the target: it can let go at once. With the
  // whole request written, the close leaves no TIME-WAIT here.
  if (bodySent_ && !sendError_) conn_.closeAfterExchange(headOnly_);
  else conn_.close();
  auto finished = co_await sink_.finish(reader.takeTrailers());
  if (!finished) co_return ended(Outcome::ClientFailed);
  co_return ended(Outcome::Complete);
}

asio::awaitable<PumpEnd> Exchange::pumpBody(AnswerReader& reader, BodyPlan plan) {
  // Not `decode ? co_await … : co_await …`: g++ 12 destroys a ?: result
  // that has a destructor twice when an arm awaits (PumpEnd holds a string).
  if (plan.Decode) co_return co_await gunzipPump(reader, plan.FlushEach);
  co_return co_await plainPump(reader, plan.FlushEach);
}

asio::awaitable<Ending> Exchange::relayTunnel(AnswerReader& reader, TargetHead& head) {
  // The client's request body must have gone out whole before its
  // connection becomes the tunnel: a body copy still reading would take the
  // tunnel's first bytes for its own.
  while (!bodySent_) {
    bool woken = co_await bodySentEvent_.wait();
    if (!woken) break;  // cancelled from outside
  }
  if (sendError_) co_return ended(Outcome::TargetFailed, *sendError_);
  auto r = co_await relayUpgrade(conn_, reader.buffer(), sink_, out_.UpgradeProtocol, std::move(head.Reason),
                                 std::move(head.Fields), takenOver_);
  if (!r) co_return ended(Outcome::TargetFailed, r.error());
  co_return ended(Outcome::Complete);
}

// The next piece of the body, reading from the target as needed; an empty
// view at the body's end.
asio::awaitable<util::Result<std::string_view>> Exchange::nextPiece(AnswerReader& reader) {
  for (;;) {
    auto piece = reader.piece();
    if (!piece) co_return piece.error();
    if (*piece) co_return **piece;
    auto [ec, n] = co_await conn_.asyncReadSome(reader.room(), kAwait);
    if (auto r = reader.arrived(ec, n); !r) co_return r.error();
  }
}

// Copies the body piece by piece; a long plain rest of declared length goes
// through the splice pump once the client's side offers a pipe.
asio::awaitable<PumpEnd> Exchange::plainPump(AnswerReader& reader, bool flushEach) {
  for (;;) {
    if (auto rest = reader.unreadRest(); rest && *rest >= kSpliceAtLeast && conn_.plainSocket()) {
      if (BodyPipe* pipe = sink_.bodyPipe()) co_return co_await spliceBody(*conn_.plainSocket(), *pipe, *rest);
    }
    auto piece = reader.piece();
    if (!piece) co_return PumpEnd{PumpEnd::Kind::TargetFailed, piece.error()};
    if (!*piece) {
      auto [ec, n] = co_await conn_.asyncReadSome(reader.room(), kAwait);
      if (auto r = reader.arrived(ec, n); !r) co_return PumpEnd{PumpEnd::Kind::TargetFailed, r.error()};
      continue;
    }
    if ((*piece)->empty()) co_return PumpEnd{};
    auto written = co_await sink_.write(asio::buffer(**piece), flushEach);
    if (!written) co_return PumpEnd{PumpEnd::Kind::ClientFailed, {}};
  }
}

// Decodes a gzip body we asked for, in bounded pieces.
asio::awaitable<PumpEnd> Exchange::gunzipPump(AnswerReader& reader, bool flushEach) {
  Gunzip gz;
  auto plain = std::make_unique<char[]>(kPiece);
  for (;;) {
    auto piece = co_await nextPiece(reader);
    if (!piece) co_return PumpEnd{PumpEnd::Kind::TargetFailed, piece.error()};
    if (piece->empty()) break;
    gz.setInput(*piece);
    while (!gz.needsInput()) {
      auto got = gz.read(std::span<char>(plain.get(), kPiece));
      if (!got) co_return PumpEnd{PumpEnd::Kind::TargetFailed, got.error()};
      if (*got == 0) break;
      auto written = co_await sink_.write(asio::buffer(plain.get(), *got), flushEach);
      if (!written) {
        co_return PumpEnd{PumpEnd::Kind::ClientFailed, {}};
      }
    }
  }
  if (auto r = gz.finish(); !r) co_return PumpEnd{PumpEnd::Kind::TargetFailed, r.error()};
  co_return PumpEnd{};
}

// The one place where an exchange's end becomes what the client gets and
// what is logged. A client that left hears nothing more; before the head a
// line still says so, and the 502 goes nowhere.
asio::awaitable<void> conclude(ResponseSink& sink, Ending end, bool clientLeft, bool tunnelled) {
  if (tunnelled) co_return;
  switch (end.What) {
    case Outcome::Complete:
      co_return;
    case Outcome::BodyReadFailed:
      // The answer has begun: the client only learns of it by the cut.
      if (!clientLeft) util::logLine("http: proxy error: read body: " + end.Why.Message);
      co_return sink.cut();
    case Outcome::ClientFailed:
      co_return sink.cut();
    case Outcome::TargetFailed:
    case Outcome::LoopsBack:
      break;
  }
  if (sink.headSent()) co_return sink.cut();
  if (clientLeft) end = ended(Outcome::TargetFailed, util::Error("the client went away before the answer"));
  util::logLine("http: proxy error: " + end.Why.Message);
  int status = end.What == Outcome::LoopsBack ? 508 : 502;
  sink.setHead(status, HeaderFields{{"Content-Length", "0"}});
  auto finished = co_await sink.finish({});
  if (!finished) sink.cut();
}

}  // namespace

asio::awaitable<void> forwardRequest(const Request& req, BodySource& body, ResponseSink& sink,
                                     const util::Result<Target>& target) {
  Exchange exchange(req, body, sink, co_await asio::this_coro::executor);
  Ending end;
  std::string bug;
  try {
    GoneGuard watch(sink, [&exchange] { exchange.clientLeft(); });
    end = co_await exchange.run(target);
  } catch (const std::exception& e) {
    bug = e.what();
  } catch (...) {
    bug = "unknown exception";
  }
  if (!bug.empty()) end = ended(Outcome::TargetFailed, util::Error("internal error: " + bug));
  exchange.closeTarget();
  co_await conclude(sink, std::move(end), exchange.left(), exchange.tunnelled());
}

}  // namespace tarnwell::proxy
