#include "util/result.h"

#include <cstring>
#include <locale.h>
#include <stdexcept>
#include <string.h>

namespace tarnwell::util {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.Message);
}

std::string errnoText(int err) {
  // strerror_l with the C locale: the words never depend on the environment.
  static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  std::string text = c ? strerror_l(err, c) : std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(msg), std::error_code(err, std::generic_category()));
}

}  // namespace tarnwell::util
