// A client's byte stream through the HTTP/1 server session: its parser,
// the checks before the handler, body framing and keep-alive, with a stub
// handler. The stream may stand for far more bytes than the input holds
// (fuzz_support.h), and the heap the connection takes is bounded.
#include "fuzz_support.h"
#include "proxy/server/http1_session.h"
#include "stub_handler.h"

using namespace tarnwell;

namespace {
// A request head may take 1 MiB; room for its copies and the buffers.
constexpr std::size_t kHeapBound = 8u << 20;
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
      pieces, [](fuzz::tcp::socket s) { return proxy::serveHttp1(std::move(s), fuzz::stubHandler); },
      "HTTP/1 connection");
  fuzz::HeapWatch::check(kHeapBound, "one HTTP/1 connection");
  return 0;
}
