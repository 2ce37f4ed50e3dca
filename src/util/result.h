// Expected failures travel as values: Result<T> holds a T or an Error whose
// message is the text a log line prints.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <system_error>
#include <utility>

namespace tarnwell::util {

struct Error {
  std::string Message;
  std::error_code Code;  // the system's code where there is one

  Error() = default;
  explicit Error(std::string message, std::error_code code = {})
      : Message(std::move(message)), Code(code) {}
  const std::string& message() const { return Message; }
};

// Only reached when code calls value() on a failed result: a bug, so it throws.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// The system's reason for errno `err` as the C locale words it, first letter
// lower-cased: "no such file or directory", "permission denied".
std::string errnoText(int err);

// An Error whose message is "<op> <path>: <reason>".
Error sysError(std::string_view op, std::string_view path, int err);

}  // namespace tarnwell::util
