// Runs a shell command line and waits for it, as the SmartDNS reload does.
#pragma once

#include "util/result.h"

#include <chrono>
#include <string>

namespace tarnwell::util {

// Where "sh" is on PATH (each PATH entry in order, an empty
// entry meaning the working directory; the first regular executable file).
// Fails with `exec: "sh": executable file not found in $PATH`.
Result<std::string> lookPath(const std::string& name);

// How a wait status reads: "exit status N", "signal: NAME", "signal: NAME
// (core dumped)". Empty for exit status 0.
std::string waitStatusText(int status);

// The lower-case name of a signal as status texts print it ("killed",
// "terminated", "hangup"); "signal N" for one without a name.
std::string signalName(int sig);

// Marks every open descriptor from `lowest` on close-on-exec (close_range,
// or each one listed in /proc/self/fd on kernels without it).
void markCloseOnExecFrom(int lowest);

// Runs `sh -c command`: sh from PATH, standard streams on /dev/null, no other
// descriptor inherited, default signal dispositions and an empty signal mask,
// its own process group. Blocks until the child ends. After `limit` the whole
// process group is killed with SIGKILL, so the result then reads
// "signal: killed". Success means the child ended with status 0; failures
// carry the texts of waitStatusText, lookPath or "fork/exec PATH: reason".
Result<void> runShell(const std::string& command,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tarnwell::util
