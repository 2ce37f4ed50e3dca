// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::util {

// Double-quoted, with control characters, quotes, backslashes and invalid
// UTF-8 escaped; printable characters (UTF-8 included) kept as they are.
std::string quote(std::string_view s);

// ASCII-only letter-case-insensitive equality, as HTTP header names compare.
bool iequals(std::string_view a, std::string_view b);

}  // namespace tarnwell::util
