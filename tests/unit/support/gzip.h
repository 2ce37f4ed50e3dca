// `text` in gzip, as a target sends it with "Content-Encoding: gzip": the one
// maker for every test that needs coded bodies.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace tarnwell::test_support {

inline std::string gzipOf(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, uLong(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int done = deflate(&z, Z_FINISH);
  out.resize(done == Z_STREAM_END ? z.total_out : 0);  // an empty result fails the test that decodes it
  deflateEnd(&z);
  return out;
}

}  // namespace tarnwell::test_support
