// The JSON side of the configuration: the only file that knows the format.
// decodeConfig (declared in config/config.h) is defined in config_json.cc.
#pragma once

#include <string_view>

namespace tarnwell::config {

// Whether a member key names the field whose JSON key is `name` (lower-case
// ASCII letters and '_'): byte for byte, or else under Unicode simple case
// folding, which for these names means ASCII letter case plus U+212A KELVIN
// SIGN for 'k' and U+017F LATIN SMALL LETTER LONG S for 's'.
bool keyMatches(std::string_view key, std::string_view name);

}  // namespace tarnwell::config
