// Helper processes (curl, shell commands) that end with the test that
// started them, whatever way the test ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarnwell::e2e {

// Where a spawned process's standard streams go; -1 means /dev/null.
struct StdFds {
  int In = -1;
  int Out = -1;
  int Err = -1;
};

// Starts `argv` (the program looked up on the PATH) in `dir` (unchanged when
// empty) as the leader of a process group of its own, killed with SIGKILL
// when the calling thread ends (PR_SET_PDEATHSIG): a test that dies leaves
// none of its helpers running. Returns the pid, or -1 with errno set.
pid_t spawnOwnGroup(const std::vector<std::string>& argv, const StdFds& fds, const std::string& dir = {});

// A shell command, its standard output (and standard error, when asked) read
// through a pipe as it comes. The destructor kills the command's whole
// process group and reaps the command.
class Command {
 public:
  explicit Command(const std::string& shell, bool withStderr = true);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Reads until `needle` has arrived; false at the end of the output or
  // once `limit` has passed.
  bool readUntil(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads to the end of the output (bounded by `limit`: then the command is
  // killed) and reaps the command.
  const std::string& finish(std::chrono::milliseconds limit = std::chrono::seconds(90));

  std::string Out;         // what has been read so far
  bool TimedOut = false;   // finish() had to kill it

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline);
  void end();

  pid_t pid_ = -1;
  int out_ = -1;
};

// curl's standard output ("curl -s --max-time 60 ARGS"), run as a Command.
std::string curl(const std::string& args);

}  // namespace tarnwell::e2e
