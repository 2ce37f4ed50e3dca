// A target's answer through the forwarding relay: head, framings, gzip,
// trailers, 101. The first input byte picks the client's request; the rest
// is what the target sends back (as a stream, fuzz_support.h) before it
// closes. The fake target lives on loopback in the same event loop, and the
// target is an address literal, so no lookup thread runs.
#include "fuzz_support.h"
#include "proxy/forward/forward.h"

using namespace tarnwell;

namespace {

// The head may take 1 MiB, the trailers as much again; pieces are 32 KiB.
constexpr std::size_t kHeapBound = 8u << 20;

class FakeBody final : public proxy::BodySource {
 public:
  explicit FakeBody(bool chunked) : chunked_(chunked) {}
  std::optional<std::uint64_t> declaredLength() const override {
    return chunked_ ? std::nullopt : std::optional<std::uint64_t>(sizeof kBody - 1);
  }
  boost::asio::awaitable<util::Result<std::size_t>> read(boost::asio::mutable_buffer buf) override {
    std::size_t n = std::min(buf.size(), sizeof kBody - 1 - pos_);
    std::memcpy(buf.data(), kBody + pos_, n);
    pos_ += n;
    co_return n;
  }
  const proxy::HeaderFields& trailers() const override { return trailers_; }

 private:
  static constexpr char kBody[] = "name=value";
  bool chunked_;
  std::size_t pos_ = 0;
  proxy::HeaderFields trailers_;
};

// Counts what reaches the client; keeps nothing but a bounded prefix.
class FakeSink final : public proxy::ResponseSink {
 public:
  explicit FakeSink(bool canTakeOver) : canTakeOver_(canTakeOver) {}
  void setHead(int status, proxy::HeaderFields fields) override {
    status_ = status;
    fields_ = std::move(fields);
  }
  boost::asio::awaitable<util::Result<void>> write(boost::asio::const_buffer data, bool) override {
    if (finished_) std::abort();  // body after the end of the answer
    sent_ = true;
    bodyBytes_ += data.size();
    co_return util::Result<void>();
  }
  boost::asio::awaitable<util::Result<void>> flush() override {
    sent_ = true;
    co_return util::Result<void>();
  }
  boost::asio::awaitable<util::Result<void>> finish(proxy::HeaderFields trailers) override {
    sent_ = true;
    finished_ = true;
    trailers_ = std::move(trailers);
    co_return util::Result<void>();
  }
  void cut() override {}
  bool headSent() const override { return sent_; }
  void watchGone(std::function<void()> cb) override { onGone_ = std::move(cb); }
  void unwatchGone() override { onGone_ = nullptr; }
  bool clientGone() override { return false; }
  bool canTakeOver() const override { return canTakeOver_; }
  util::Result<proxy::TakenOver> takeOver() override {
    // The tunnel's client side ends at once.
    class Ended final : public proxy::ClientStream {
     public:
      boost::asio::awaitable<util::Result<std::size_t>> readSome(boost::asio::mutable_buffer) override {
        co_return std::size_t{0};
      }
      boost::asio::awaitable<util::Result<void>> writeAll(boost::asio::const_buffer) override {
        co_return util::Result<void>();
      }
      void close() override {}
    };
    canTakeOver_ = false;
    return proxy::TakenOver{std::make_unique<Ended>(), ""};
  }

 private:
  int status_ = 0;
  proxy::HeaderFields fields_;
  proxy::HeaderFields trailers_;
  std::size_t bodyBytes_ = 0;
  bool sent_ = false;
  bool finished_ = false;
  bool canTakeOver_;
  std::function<void()> onGone_;
};

// Reads the request head (and what follows, bounded), then sends the
// answer and closes its sending side.
boost::asio::awaitable<void> fakeTarget(fuzz::tcp::acceptor& acceptor, const std::vector<fuzz::Piece>& answer) {
  auto [aec, accepted] = co_await acceptor.async_accept(fuzz::kTuple);
  acceptor.close();
  if (aec) co_return;
  fuzz::tcp::socket s = std::move(accepted);
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 64 * 1024) {
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf), fuzz::kTuple);
    if (ec) co_return;
    in.append(buf, n);
  }
  using namespace boost::asio::experimental::awaitable_operators;
  auto send = [&]() -> boost::asio::awaitable<void> {
    co_await fuzz::writePieces(s, answer);
    boost::system::error_code ignored;
    s.shutdown(fuzz::tcp::socket::shutdown_send, ignored);
  };
  co_await (send() && fuzz::readToEnd(s));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init();
  fuzz::HeapWatch::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  auto answer = fuzz::expand(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  proxy::Request req;
  req.Method = (flags & 1) ? "HEAD" : (flags & 2) ? "POST" : "GET";
  req.Target = "/fuzz?x=1";
  req.Version = (flags & 4) ? 10 : 11;
  req.HostValue = "app.lan";
  req.RemoteAddr = "192.0.2.7:5000";
  if (flags & 8) {
    req.Fields.add("Connection", "Upgrade");
    req.Fields.add("Upgrade", "websocket");
  }
  if (flags & 16) req.Fields.add("Accept-Encoding", "identity");
  if (flags & 32) req.Fields.add("Te", "trailers");

  fuzz::HeapWatch::start(kHeapBound);
  {
    boost::asio::io_context ctx;
    fuzz::tcp::acceptor acceptor(ctx, fuzz::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto target = proxy::parseTarget("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    FakeBody body((flags & 64) != 0);
    FakeSink sink((flags & 128) != 0);
    boost::asio::co_spawn(ctx, fakeTarget(acceptor, answer), fuzz::mustNotThrow("fake target"));
    boost::asio::co_spawn(ctx, proxy::forwardRequest(req, body, sink, target), fuzz::mustNotThrow("forwardRequest"));
    fuzz::runToEnd(ctx, std::chrono::seconds(20), "forwarded exchange");
  }
  fuzz::HeapWatch::check(kHeapBound, "one forwarded exchange");
  return 0;
}
