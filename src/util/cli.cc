#include "util/cli.h"

namespace tarnwell::util {
namespace {

CliResult fail(std::string_view argv0, std::string message) {
  CliResult r;
  r.Kind = CliResult::Error;
  r.Output = std::move(message);
  r.Output += '\n';
  r.Output += usageText(argv0);
  r.ExitStatus = 2;
  return r;
}

}  // namespace

std::string usageText(std::string_view argv0) {
  std::string out = "Usage of ";
  out.append(argv0);
  out += ":\n  -config string\n    \tJSON 配置文件路径\n";
  return out;
}

CliResult parseCommandLine(const std::vector<std::string>& args) {
  const std::string_view argv0 = args.empty() ? std::string_view() : std::string_view(args[0]);
  CliResult result;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone dash, an empty argument or a plain word ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--": the rest is not ours
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(argv0, "bad flag syntax: " + std::string(arg));

    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    if (name == "config") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail(argv0, "flag needs an argument: -config");
        value = args[++i];  // taken whatever it looks like, dashes included
      }
      result.ConfigPath.assign(value);
    } else if (name == "h" || name == "help") {
      CliResult help;
      help.Kind = CliResult::Help;
      help.Output = usageText(argv0);
      help.ExitStatus = 0;
      return help;
    } else {
      return fail(argv0, "flag provided but not defined: -" + std::string(name));
    }
  }
  return result;
}

CliResult parseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? size_t(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parseCommandLine(args);
}

}  // namespace tarnwell::util
