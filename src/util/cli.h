// The command line: the one option "config", read the way the service has
// always read it. Pure: it returns what to do and what to print, and the
// caller writes the text and exits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::util {

struct CliResult {
  enum Action { Run, Help, Error };
  Action Kind = Run;
  std::string ConfigPath;  // the last value given to -config; empty when none
  std::string Output;      // exactly the text for standard error; empty for Run
  int ExitStatus = 0;      // 0 for Run and Help, 2 for Error
};

// The usage text for the program named `argv0`, three lines.
std::string usageText(std::string_view argv0);

// `args` is the whole argument vector, program name first.
CliResult parseCommandLine(const std::vector<std::string>& args);
CliResult parseCommandLine(int argc, const char* const* argv);

}  // namespace tarnwell::util
