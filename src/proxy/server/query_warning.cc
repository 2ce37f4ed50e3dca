#include "proxy/server/query_warning.h"

#include "util/log.h"

namespace tarnwell::proxy {

void warnIfQueryHasSemicolon(std::string_view target) {
  auto query = target.find('?');
  if (query == std::string_view::npos || target.find(';', query) == std::string_view::npos) return;
  util::logLine(
      "http: a request query holds a semicolon, which no longer separates query parameters; "
      "parts of that query may be left out when it is parsed");
}

}  // namespace tarnwell::proxy
