// A client's byte stream through the HTTP/2 server session (preface,
// frames, HPACK, flow control), with the stub handler on every stream. The
// heap one connection takes is bounded.
#include "fuzz_support.h"
#include "proxy/server/http2_session.h"
#include "stub_handler.h"

using namespace tarnwell;

namespace {
// Decoded headers take at most 4 MiB per connection; bodies sent ahead up to
// the connection window; 100 streams of answer pieces.
constexpr std::size_t kHeapBound = 16u << 20;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init();
  fuzz::HeapWatch::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pieces = fuzz::expand(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz::HeapWatch::start(kHeapBound);
  fuzz::feedConnection(
      pieces,
      [](fuzz::tcp::socket s) {
        return proxy::serveHttp2Cleartext(std::move(s), fuzz::stubHandler, "127.0.0.1:40000");
      },
      "HTTP/2 connection");
  fuzz::HeapWatch::check(kHeapBound, "one HTTP/2 connection");
  return 0;
}
