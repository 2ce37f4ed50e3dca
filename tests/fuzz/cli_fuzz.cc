// The command line: the input split at NUL bytes is the argument vector.
#include "util/cli.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"tarnwell"};
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(char(data[i]));
    }
  }
  if (size > 0) args.push_back(cur);
  auto r = util::parseCommandLine(args);
  // Each outcome comes with its exit status, and only a run has no text to print.
  switch (r.Kind) {
    case util::CliResult::Run:
      if (r.ExitStatus != 0 || !r.Output.empty()) std::abort();
      break;
    case util::CliResult::Help:
      if (r.ExitStatus != 0 || r.Output != util::usageText("tarnwell")) std::abort();
      break;
    case util::CliResult::Error:
      if (r.ExitStatus != 2 || r.Output.empty()) std::abort();
      break;
  }
  return 0;
}
