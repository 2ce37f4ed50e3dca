#include "proxy/server/request_runner.h"

#include "util/log.h"

#include <exception>
#include <string>

namespace tarnwell::proxy {
namespace {

// The answer to a HEAD request is its head: the first write or flush sends
// it as the whole answer, body bytes are dropped, trailers too.
class HeadAnswer final : public ResponseSink {
 public:
  explicit HeadAnswer(ResponseSink& inner) : inner_(inner) {}

  void setHead(int status, HeaderFields fields) override {
    if (!ended_) inner_.setHead(status, std::move(fields));
  }
  asio::awaitable<util::Result<void>> write(asio::const_buffer, bool flush) override {
    if (!flush || ended_) co_return util::Result<void>();
    co_return co_await end();
  }
  asio::awaitable<util::Result<void>> flush() override { return end(); }
  asio::awaitable<util::Result<void>> finish(HeaderFields) override { return end(); }
  void cut() override { inner_.cut(); }
  bool headSent() const override { return ended_ || inner_.headSent(); }
  void watchGone(std::function<void()> onGone) override { inner_.watchGone(std::move(onGone)); }
  void unwatchGone() override { inner_.unwatchGone(); }
  bool clientGone() override { return inner_.clientGone(); }
  bool canTakeOver() const override { return inner_.canTakeOver(); }
  util::Result<TakenOver> takeOver() override { return inner_.takeOver(); }

 private:
  asio::awaitable<util::Result<void>> end() {
    if (ended_) co_return util::Result<void>();
    ended_ = true;
    co_return co_await inner_.finish(HeaderFields());
  }

  ResponseSink& inner_;
  bool ended_ = false;  // true once the head has gone as the whole answer
};

}  // namespace

bool answeredByServer(const Request& req) { return req.Method == "OPTIONS" && req.Target == "*"; }

void warnIfQueryHasSemicolon(std::string_view target) {
  auto query = target.find('?');
  if (query == std::string_view::npos || target.find(';', query) == std::string_view::npos) return;
  util::logLine(
      "http: a request query holds a semicolon, which no longer separates query parameters; "
      "parts of that query may be left out when it is parsed");
}

asio::awaitable<void> runRequest(const Request& req, BodySource& body, ResponseSink& sink, const Handler& handler) {
  if (answeredByServer(req)) {
    sink.setHead(200, {{"Content-Length", "0"}});
  } else {
    HeadAnswer headOnly(sink);
    ResponseSink& answer = req.Method == "HEAD" ? static_cast<ResponseSink&>(headOnly) : sink;
    // A failure of the handler's own ends this request, not the
    // connection's other requests nor the process.
    std::string bug;
    try {
      co_await handler(req, body, answer);
    } catch (const std::exception& e) {
      bug = e.what();
    } catch (...) {
      bug = "unknown exception";
    }
    if (!bug.empty()) {
      util::logf("http: panic serving %s: %s", req.RemoteAddr.c_str(), bug.c_str());
      sink.cut();
    }
  }
  // Ends an answer the handler left open; after a cut, a take-over or a
  // finished answer it does nothing.
  auto finished = co_await sink.finish(HeaderFields());
  (void)finished;
  warnIfQueryHasSemicolon(req.Target);
}

}  // namespace tarnwell::proxy
