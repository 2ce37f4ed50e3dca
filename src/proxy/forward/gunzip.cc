#include "proxy/forward/gunzip.h"

#include <zlib.h>

#include <string>

namespace tarnwell::proxy {

struct Gunzip::State {
  z_stream Z{};
  bool Ready = false;     // inflateInit2 succeeded
  bool InMember = false;  // between a member's first byte and its end
  bool Pending = false;   // the last call filled its room: more output may wait
};

Gunzip::Gunzip() : s_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: a gzip wrapper, not zlib or raw deflate.
  s_->Ready = inflateInit2(&s_->Z, 16 + MAX_WBITS) == Z_OK;
}

Gunzip::~Gunzip() {
  if (s_->Ready) inflateEnd(&s_->Z);
}

void Gunzip::setInput(std::string_view in) {
  s_->Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s_->Z.avail_in = static_cast<uInt>(in.size());
}

bool Gunzip::needsInput() const { return s_->Z.avail_in == 0 && !s_->Pending; }

util::Result<std::size_t> Gunzip::read(std::span<char> out) {
  if (!s_->Ready) return util::Error("gzip: cannot start the decoder");
  z_stream& z = s_->Z;
  std::size_t filled = 0;
  while (filled < out.size() && (z.avail_in > 0 || s_->Pending)) {
    if (!s_->InMember) {
      if (z.avail_in == 0) break;
      // The next member of a multi-member stream starts afresh.
      if (inflateReset(&z) != Z_OK) return util::Error("gzip: cannot reset the decoder");
      s_->InMember = true;
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + filled);
    z.avail_out = static_cast<uInt>(out.size() - filled);
    int rc = inflate(&z, Z_NO_FLUSH);
    filled = out.size() - z.avail_out;
    s_->Pending = rc == Z_OK && z.avail_out == 0;
    if (rc == Z_STREAM_END) {
      s_->InMember = false;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      s_->Pending = false;
      break;
    }  // no progress possible: needs input or room
    std::string why = z.msg ? z.msg : "invalid data";
    return util::Error("gzip: " + why);
  }
  return filled;
}

util::Result<void> Gunzip::finish() const {
  if (s_->InMember) return util::Error("gzip: unexpected EOF");
  return {};
}

}  // namespace tarnwell::proxy
