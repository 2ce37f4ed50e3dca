// URL texts as log lines may show them.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::util {

// `target` without its user information ("user:password@"), for log lines
// and error texts. A text that parses as a URL with an authority loses just
// that part, and keeps an "@" in its path or query. Any other text, which
// may still be meant as one with credentials in it, loses everything up to
// its last "@" (a "scheme://" in front stays): a message may lose a little,
// never a password.
std::string withoutUserinfo(std::string_view target);

}  // namespace tarnwell::util
