// The interval text: any bytes parse or fail, and the sign applies to the
// whole sum.
#include "util/duration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using tarnwell::util::parseDuration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = parseDuration(text);
  if (!d || text.empty() || text[0] == '+' || text[0] == '-') return 0;
  auto plus = parseDuration("+" + std::string(text));
  auto minus = parseDuration("-" + std::string(text));
  if (!plus || *plus != *d || !minus || *minus != -*d) std::abort();
  return 0;
}
