// What both front ends log after a request, whatever its answer.
#pragma once

#include <string_view>

namespace tarnwell::proxy {

// A query holding a semicolon is forwarded unchanged, but parsers no longer
// take ";" for a separator there: a warning says so, once per request.
// `target` is the request target as received (path and query).
void warnIfQueryHasSemicolon(std::string_view target);

}  // namespace tarnwell::proxy
