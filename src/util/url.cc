#include "util/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tarnwell::util {

std::string withoutUserinfo(std::string_view target) {
  auto parsed = boost::urls::parse_uri_reference(target);
  // The parser takes "host:x/…" as an empty port and a path that does not
  // start with "/": not a URL with an authority for this purpose.
  if (parsed && parsed->has_authority() &&
      (parsed->encoded_path().empty() || parsed->encoded_path().front() == '/')) {
    if (!parsed->has_userinfo()) return std::string(target);
    boost::urls::url url(*parsed);
    url.remove_userinfo();
    return std::string(url.buffer());
  }
  std::size_t at = target.rfind('@');
  if (at == std::string_view::npos) return std::string(target);
  std::size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && scheme < at) {
    return std::string(target.substr(0, scheme + 3)).append(target.substr(at + 1));
  }
  return std::string(target.substr(at + 1));
}

}  // namespace tarnwell::util
