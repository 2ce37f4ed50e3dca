/*
 * Checks the command-line parser by running a table of argument lists through it. Each row gives
 * the expected action plus either a config path or an error line, and the comparison branches on
 * that action. A separate test covers the overload that takes a count and an array, including a
 * count of zero.
 */
#include "util/cli.h"

#include <gtest/gtest.h>

namespace tarnwell::util {
namespace {

// Shared by the help and error rows. The name in it must stay equal to the first argument the
// table test puts in front of each row.
const std::string kUsage = "Usage of ./tw:\n  -config string\n    \tJSON 配置文件路径\n";

// `path` is compared only for Run rows and `message` only for Error rows.
struct CliCase {
  std::vector<std::string> args;  // after the program name
  CliResult::Action kind;
  std::string path;
  std::string message;  // the line before the usage text, without its line feed
};

TEST(CommandLine, Table) {
  // A value starts after the first equals sign, so "--config=a=b=c" yields "a=b=c". Messages about
  // a missing value or an unknown flag show the name with one dash and without its value:
  // "--bogus=1" is reported as "-bogus". Syntax errors quote the argument whole.
  const CliCase cases[] = {
      {{}, CliResult::Run, "", ""},
      {{"-config", "a.json"}, CliResult::Run, "a.json", ""},
      {{"--config", "a.json"}, CliResult::Run, "a.json", ""},
      {{"-config=a.json"}, CliResult::Run, "a.json", ""},
      {{"--config=a=b=c"}, CliResult::Run, "a=b=c", ""},
      {{"-config="}, CliResult::Run, "", ""},
      // the next argument is the value even when it looks like an option
      {{"-config", "-help"}, CliResult::Run, "-help", ""},
      {{"-config", "--"}, CliResult::Run, "--", ""},
      {{"-config", ""}, CliResult::Run, "", ""},
      {{"-config", "a", "-config", "b"}, CliResult::Run, "b", ""},
      {{"-config=a", "-config="}, CliResult::Run, "", ""},
      // the options end at a plain argument, a lone dash, an empty one or "--"
      {{"file", "-config", "a.json"}, CliResult::Run, "", ""},
      {{"-config", "a", "file", "-bogus"}, CliResult::Run, "a", ""},
      {{"-", "-config", "a.json"}, CliResult::Run, "", ""},
      {{"", "-config", "a.json"}, CliResult::Run, "", ""},
      {{"--", "-config", "a.json"}, CliResult::Run, "", ""},
      {{"-config", "a", "--", "-bogus"}, CliResult::Run, "a", ""},
      // help wins over anything after it, and ignores an equals part
      {{"-h"}, CliResult::Help, "", ""},
      {{"-help"}, CliResult::Help, "", ""},
      {{"--help=x"}, CliResult::Help, "", ""},
      {{"--h="}, CliResult::Help, "", ""},
      {{"-config", "a", "-h", "-bogus"}, CliResult::Help, "", ""},
      {{"-config"}, CliResult::Error, "", "flag needs an argument: -config"},
      {{"--config"}, CliResult::Error, "", "flag needs an argument: -config"},
      {{"-bogus"}, CliResult::Error, "", "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, CliResult::Error, "", "flag provided but not defined: -bogus"},
      {{"-Config", "a"}, CliResult::Error, "", "flag provided but not defined: -Config"},
      {{"-config=a", "-x"}, CliResult::Error, "", "flag provided but not defined: -x"},
      {{"---config", "a"}, CliResult::Error, "", "bad flag syntax: ---config"},
      {{"-=x"}, CliResult::Error, "", "bad flag syntax: -=x"},
      {{"--="}, CliResult::Error, "", "bad flag syntax: --="},
      {{"---"}, CliResult::Error, "", "bad flag syntax: ---"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"./tw"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    // The brackets keep empty arguments visible in a failure trace: an empty one shows as "[]".
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);

    CliResult r = parseCommandLine(args);
    EXPECT_EQ(r.Kind, c.kind);
    switch (c.kind) {
      case CliResult::Run:
        EXPECT_EQ(r.ConfigPath, c.path);
        EXPECT_EQ(r.Output, "");
        EXPECT_EQ(r.ExitStatus, 0);
        break;
      case CliResult::Help:
        EXPECT_EQ(r.Output, kUsage);
        EXPECT_EQ(r.ExitStatus, 0);
        break;
      case CliResult::Error:
        // An error prints its own line and then the full usage text, and exits with 2 where help
        // exits with 0.
        EXPECT_EQ(r.Output, c.message + "\n" + kUsage);
        EXPECT_EQ(r.ExitStatus, 2);
        break;
    }
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  // The usage text keeps the invoked path whole instead of cutting it to the last component.
  const char* argv[] = {"/usr/local/bin/tarnwell", "-x"};
  CliResult r = parseCommandLine(2, argv);
  EXPECT_EQ(r.Output,
            "flag provided but not defined: -x\n"
            "Usage of /usr/local/bin/tarnwell:\n  -config string\n    \tJSON 配置文件路径\n");
  // no program name at all still yields a usable result
  EXPECT_EQ(parseCommandLine(0, argv).Kind, CliResult::Run);
}

}  // namespace
}  // namespace tarnwell::util
