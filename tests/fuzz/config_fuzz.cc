// Whole configuration documents through the decoder, and a decoded
// interval through the duration parser.
#include "config/config.h"
#include "util/duration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  config::Config into;
  auto r = config::decodeConfig(doc, into);
  // Without a byte of JSON there is nothing to decode.
  if (r && doc.find_first_not_of(" \t\r\n") == std::string_view::npos) std::abort();
  if (r) (void)util::parseDuration(into.Interval);
  return 0;
}
