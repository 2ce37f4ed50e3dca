#include "proxy/forward/forward.h"

#include "proxy/forward/gunzip.h"
#include "proxy/forward/rewrite.h"
#include "proxy/forward/tunnel.h"
#include "proxy/forward/upstream.h"
#include "util/log.h"
#include "util/memo.h"
#include "util/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace tarnwell::proxy {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kPiece = 32 * 1024;
// Large enough for the biggest cookie-laden heads, small enough to bound a
// hostile target.
constexpr std::uint32_t kHeadLimit = 1024 * 1024;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Bodies at least this long (still to come) are spliced where both ends are plain.
constexpr std::uint64_t kSpliceAtLeast = 64 * 1024;

// Both ends of a pipe, closed together.
struct Pipe {
  int Read = -1;
  int Write = -1;
  Pipe(int r, int w) : Read(r), Write(w) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    ::close(Read);
    ::close(Write);
  }
};

// The target's answer, parsed in place: fields are copied out, body pieces
// are views into the read buffer, handed on one at a time.
class AnswerParser final : public http::basic_parser<false> {
 public:
  explicit AnswerParser(bool headRequest) {
    // Room for a typical answer head and the Date the server may add, in
    // one block rather than a chain of regrowths.
    Fields.reserve(12);
    header_limit(kHeadLimit);
    body_limit(boost::none);
    if (headRequest) skip(true);
  }

  int Status = 0;
  std::string Reason;
  HeaderFields Fields;
  HeaderFields Trailers;
  std::string_view Piece;  // the body bytes of the last put(), if any

 private:
  bool headDone_ = false;

  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
    Status = code;
    Reason.assign(reason.data(), reason.size());
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    (headDone_ ? Trailers : Fields).push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override { headDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    Piece = std::string_view(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    Piece = std::string_view(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// The answer's read buffer, taken from and given back to this thread's
// spare: a fresh block per request costs more than relaying a small answer.
// It starts small enough for a head and a small body, so a burst of
// exchanges in flight does not hold 32 KiB each; a body that goes on grows
// it to one piece.
constexpr std::size_t kFirstRead = 4 * 1024;
struct SpareBuffer {
  static beast::flat_buffer& spare() {
    thread_local beast::flat_buffer b;
    return b;
  }
  SpareBuffer() : Buf(std::move(spare())) {
    Buf.clear();
    if (Buf.capacity() < kFirstRead) Buf.reserve(kFirstRead);
  }
  ~SpareBuffer() {
    if (Buf.capacity() > 2 * kPiece) return;  // grown by a large head: let it go
    Buf.clear();
    spare() = std::move(Buf);
  }
  SpareBuffer(const SpareBuffer&) = delete;
  SpareBuffer& operator=(const SpareBuffer&) = delete;

  beast::flat_buffer Buf;
};

// One forwarded exchange; lives in forwardRequest's frame, so everything it
// opens ends with the request.
class Exchange {
 public:
  Exchange(const Request& req, BodySource& body, ResponseSink& sink, asio::any_io_executor ex)
      : req_(req), body_(body), sink_(sink), conn_(std::move(ex)) {}

  asio::awaitable<void> run(std::string target) {
    std::string bug;
    try {
      co_await exchange(std::move(target));
    } catch (const std::exception& e) {
      bug = e.what();
    }
    if (!bug.empty()) co_await fail(util::Error("internal error: " + bug));
    conn_.close();
  }

  // The client has gone: whatever waits on the target ends at once, and
  // nothing more is said to the client from here.
  void abandon() {
    abandoned_ = true;
    conn_.abort();
  }
  bool abandoned() const { return abandoned_; }
  void close() { conn_.close(); }
  bool takenOver() const { return takenOver_; }

 private:
  asio::awaitable<void> exchange(std::string targetText) {
    // A rule's target comes back on every request to its hosts.
    thread_local util::TextMemo<util::Result<UpstreamTarget>> targets;
    // A copy: other requests on this thread may replace the entry meanwhile.
    auto target = targets.get(targetText, [&] { return parseTarget(targetText); });
    if (!target) co_return co_await fail(target.error());
    auto length = body_.declaredLength();
    auto head = requestHead(length, target->authority());
    if (!head) co_return co_await fail(head.error());

    auto sent = co_await conn_.connect(*target, !length || *length > 0, *head);
    if (!sent) co_return co_await fail(sent.error());
    if (abandoned_) co_return;
    head->erase(0, *sent);

    if (length && *length == 0) {
      if (!head->empty()) {
        auto [ec, n] = co_await conn_.asyncWriteAll(asio::buffer(*head), kUseTuple);
        if (ec) co_return co_await fail(util::Error("write request: " + errorText(ec), ec));
      }
      // run() catches what this throws.
      co_await relayAnswerOrThrow();
    } else {
      using namespace asio::experimental::awaitable_operators;
      // The body goes out while the answer is read, as a target may answer
      // (or stream its answer) before it has the whole request.
      co_await (sendRequest(std::move(*head)) || relayAnswer());
    }
  }

  // The head to send, rewritten for the target; the rest of the outgoing
  // request's facts stay in out_. Outside the coroutine to keep its frame
  // small enough for the per-thread frame cache.
  util::Result<std::string> requestHead(std::optional<std::uint64_t> length, std::string_view authority) {
    auto out = rewriteRequest(req_, length, authority);
    if (!out) return out.error();
    out_ = std::move(*out);
    std::string head;
    if (auto r = appendRequestHead(head, req_.Method, req_.Target, out_.Fields); !r) return r.error();
    out_.Fields = HeaderFields();
    return util::Result<std::string>(boost::system::in_place_value, std::move(head));
  }

  // Writes the head and the body, then waits to be cancelled: only the
  // answer side ends the exchange.
  asio::awaitable<void> sendRequest(std::string head) {
    co_await sendHeadAndBody(std::move(head));
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(kUseTuple);
  }

  asio::awaitable<void> sendHeadAndBody(std::string head) {
    if (!head.empty()) {
      auto [hec, hn] = co_await conn_.asyncWriteAll(asio::buffer(head), kUseTuple);
      if (hec) {
        sendError_ = util::Error("write request: " + errorText(hec), hec);
        co_return;
      }
    }
    head = std::string();
    auto buf = std::make_unique<char[]>(kPiece);
    for (;;) {
      auto r = co_await body_.read(asio::buffer(buf.get(), kPiece));
      if (!r) {
        // The target would wait for the rest for ever: end the exchange.
        sendError_ = util::Error("read request body: " + r.error().Message, r.error().Code);
        conn_.shutdown();
        co_return;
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
        std::tie(ec, std::ignore) = co_await conn_.asyncWriteAll(parts, kUseTuple);
      } else {
        std::tie(ec, std::ignore) = co_await conn_.asyncWriteAll(asio::buffer(buf.get(), n), kUseTuple);
      }
      if (ec) {
        sendError_ = util::Error("write request body: " + errorText(ec), ec);
        co_return;
      }
    }
    if (out_.Chunked) {
      std::string last = "0\r\n";
      for (const auto& t : body_.trailers()) {
        // A field that would break the framing is not passed on.
        if (t.Name.empty() || t.Name.find_first_of(":\r\n \t") != std::string::npos ||
            util::hasLineBreakOrNul(t.Value)) {
          continue;
        }
        last.append(t.Name).append(": ").append(t.Value).append("\r\n");
      }
      last.append("\r\n");
      auto [ec, n] = co_await conn_.asyncWriteAll(asio::buffer(last), kUseTuple);
      if (ec) sendError_ = util::Error("write request body: " + errorText(ec), ec);
    }
  }

  // Where the next read goes: the buffer's free room, or a piece more.
  static asio::mutable_buffer room(beast::flat_buffer& buf) {
    return buf.prepare(buf.capacity() > buf.size() ? buf.capacity() - buf.size() : kPiece);
  }

  asio::awaitable<void> relayAnswer() {
    std::string bug;
    try {
      co_await relayAnswerOrThrow();
    } catch (const std::exception& e) {
      bug = e.what();
    }
    if (!bug.empty()) co_await fail(util::Error("internal error: " + bug));
  }

  asio::awaitable<void> relayAnswerOrThrow() {
    const bool headRequest = req_.Method == "HEAD";
    SpareBuffer spare;
    beast::flat_buffer& buf = spare.Buf;
    std::optional<AnswerParser> p;
    p.emplace(headRequest);

    // The head, past any interim 1xx answers but 101.
    for (;;) {
      if (buf.size() > 0) {
        error_code ec;
        std::size_t n = p->put(buf.data(), ec);
        buf.consume(n);
        if (!ec && p->is_header_done()) {
          if (p->Status / 100 == 1 && p->Status != 101) {
            p.emplace(headRequest);
            continue;
          }
          break;
        }
        if (ec && ec != http::error::need_more) {
          co_return co_await fail(util::Error("malformed answer from the target: " + ec.message(), ec));
        }
        if (!ec) continue;
      }
      auto [ec, n] = co_await conn_.asyncReadSome(room(buf), kUseTuple);
      buf.commit(n);
      if (ec) {
        if (sendError_) co_return co_await fail(*sendError_);
        co_return co_await fail(util::Error("read answer head: " + errorText(ec), ec));
      }
    }

    if (p->Status == 101) {
      auto r = co_await relayUpgrade(conn_, buf, sink_, out_.UpgradeProtocol, std::move(p->Reason),
                                     std::move(p->Fields), takenOver_);
      if (!r) co_await fail(r.error());
      co_return;
    }

    const bool hasBody = !p->is_done();
    const std::string* ce = firstValue(p->Fields, "Content-Encoding");
    const bool decode = out_.AddedGzip && hasBody && ce && util::iequals(*ce, "gzip");
    AnswerHead head = relayedAnswerHead(std::move(p->Fields), p->chunked(), decode);
    p->Fields = HeaderFields();
    const bool flushEach = head.FlushEach;
    sink_.setHead(p->Status, std::move(head.Fields));
    if (flushEach && hasBody) {
      if (!co_await sink_.flush()) co_return sink_.cut();
    }

    std::unique_ptr<Gunzip> gz;
    std::unique_ptr<char[]> plain;
    if (decode) {
      gz = std::make_unique<Gunzip>();
      plain = std::make_unique<char[]>(kPiece);
    }
    bool needMore = buf.size() == 0;
    while (!p->is_done()) {
      if (needMore && !gz && !p->chunked()) {
        // A long plain body of declared length goes from socket to socket
        // through a pipe, never through this process's memory.
        auto left = p->content_length_remaining();
        if (left && *left >= kSpliceAtLeast && conn_.plainSocket()) {
          if (!co_await sink_.flush()) co_return sink_.cut();
          if (tcp::socket* client = sink_.directBodySocket()) {
            if (!co_await spliceBody(*client, *left)) co_return;
            conn_.close();
            if (!co_await sink_.finish({})) sink_.cut();
            co_return;
          }
        }
      }
      if (needMore) {
        if (buf.size() > kHeadLimit) co_return readFailed("trailers too large");
        if (buf.capacity() < kPiece) buf.reserve(kPiece);
        auto [ec, n] = co_await conn_.asyncReadSome(room(buf), kUseTuple);
        buf.commit(n);
        if (ec) {
          if (!isEndOfStream(ec)) co_return readFailed(ec);
          error_code eof;
          p->put_eof(eof);
          if (eof) co_return readFailed("unexpected EOF");
          break;
        }
        needMore = false;
        continue;
      }
      error_code ec;
      p->Piece = {};
      std::size_t n = p->put(buf.data(), ec);
      if (ec == http::error::need_more) {
        needMore = true;
        continue;
      }
      if (ec) co_return readFailed(ec.message());
      if (!p->Piece.empty()) {
        if (!gz) {
          if (!co_await sink_.write(asio::buffer(p->Piece), flushEach)) co_return sink_.cut();
        } else {
          gz->setInput(p->Piece);
          while (!gz->needsInput()) {
            auto got = gz->read(std::span<char>(plain.get(), kPiece));
            if (!got) co_return readFailed(got.error().Message);
            if (*got == 0) break;
            if (!co_await sink_.write(asio::buffer(plain.get(), *got), flushEach)) co_return sink_.cut();
          }
        }
      }
      buf.consume(n);
      needMore = buf.size() == 0;
    }
    if (gz) {
      if (auto r = gz->finish(); !r) co_return readFailed(r.error().Message);
    }
    conn_.close();  // no reuse: the target can let go at once
    if (!co_await sink_.finish(std::move(p->Trailers))) sink_.cut();
  }

  // Moves `length` body bytes from the target's socket to the client's
  // through a pipe of one piece. False when the answer had to be cut (and
  // has been).
  asio::awaitable<bool> spliceBody(tcp::socket& client, std::uint64_t length) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      readFailed(util::errnoText(errno));
      co_return false;
    }
    Pipe pipe(fds[0], fds[1]);
    ::fcntl(pipe.Write, F_SETPIPE_SZ, int(kPiece));
    tcp::socket& target = *conn_.plainSocket();
    std::uint64_t left = length;
    std::size_t inPipe = 0;
    while (left > 0 || inPipe > 0) {
      if (abandoned_) {
        sink_.cut();
        co_return false;
      }
      if (left > 0 && inPipe < kPiece) {
        ssize_t n = ::splice(target.native_handle(), nullptr, pipe.Write, nullptr,
                             std::size_t(std::min<std::uint64_t>(left, kPiece - inPipe)),
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          left -= std::uint64_t(n);
          inPipe += std::size_t(n);
        } else if (n == 0) {
          readFailed("unexpected EOF");
          co_return false;
        } else if (errno != EAGAIN && errno != EINTR) {
          readFailed(error_code(errno, boost::system::system_category()));
          co_return false;
        } else if (inPipe == 0) {
          auto [ec] = co_await target.async_wait(tcp::socket::wait_read, kUseTuple);
          if (ec) {
            readFailed(ec);
            co_return false;
          }
          continue;
        }
      }
      if (inPipe > 0) {
        ssize_t n = ::splice(pipe.Read, nullptr, client.native_handle(), nullptr, inPipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          inPipe -= std::size_t(n);
          sink_.directBodySent(std::uint64_t(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          sink_.cut();  // the client is gone
          co_return false;
        } else if (n < 0 && errno == EAGAIN) {
          auto [ec] = co_await client.async_wait(tcp::socket::wait_write, kUseTuple);
          if (ec) {
            sink_.cut();
            co_return false;
          }
        }
      }
    }
    co_return true;
  }

  // A read error on the target's side after the head: logged unless it is
  // the client's request being cancelled; the client's answer is cut.
  void readFailed(const error_code& ec) {
    if (ec == asio::error::operation_aborted || abandoned_) return sink_.cut();
    readFailed(errorText(ec));
  }
  void readFailed(std::string_view why) {
    if (abandoned_) return sink_.cut();
    util::logLine("http: proxy error: read body: " + std::string(why));
    sink_.cut();
  }

  // A failure before the head reached the client: one line, then 502 (508
  // for a target that is this service itself). Nothing is said for a
  // client that went away: forwardRequest answers that.
  asio::awaitable<void> fail(util::Error err) {
    if (abandoned_ || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    if (takenOver_) co_return;
    if (sink_.headSent()) co_return sink_.cut();
    util::logLine("http: proxy error: " + err.Message);
    int status = err.Code == loopErrorCode() ? 508 : 502;
    sink_.setHead(status, HeaderFields{{"Content-Length", "0"}});
    if (!co_await sink_.finish({})) sink_.cut();
  }

  const Request& req_;
  BodySource& body_;
  ResponseSink& sink_;
  UpstreamConn conn_;
  OutgoingRequest out_;
  std::optional<util::Error> sendError_;
  bool takenOver_ = false;
  bool abandoned_ = false;
};

}  // namespace

asio::awaitable<void> forwardRequest(const Request& req, BodySource& body, ResponseSink& sink, std::string target) {
  Exchange exchange(req, body, sink, co_await asio::this_coro::executor);
  sink.watchGone([&exchange] { exchange.abandon(); });
  co_await exchange.run(std::move(target));
  sink.unwatchGone();
  if (!exchange.abandoned()) co_return;
  // The client went away first; the exchange has ended early.
  exchange.close();
  if (exchange.takenOver()) co_return;
  if (sink.headSent()) co_return sink.cut();
  util::logLine("http: proxy error: the client went away before the answer");
  sink.setHead(502, HeaderFields{{"Content-Length", "0"}});
  if (!co_await sink.finish({})) sink.cut();
}

}  // namespace tarnwell::proxy
