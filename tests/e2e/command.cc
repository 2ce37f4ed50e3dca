/*
 * Runs helper processes in process groups of their own and collects their output through a pipe.
 * The Command constructor forks through spawnOwnGroup and keeps the pid and the pipe's read end.
 * readUntil and finish both loop over readSome, which appends to Out until a deadline or the end
 * of the output. After finish or destruction, end has closed the pipe and reaped the child.
 */
#include "command.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwell::e2e {

pid_t spawnOwnGroup(const std::vector<std::string>& argv, const StdFds& fds, const std::string& dir) {
  // Everything the child needs is made before the fork: a child of a
  // threaded process may only make system calls.
  std::vector<char*> args;
  // execvp takes writable char pointers, so args points into this copy, which must stay unchanged
  // until the exec.
  std::vector<std::string> store = argv;
  for (std::string& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return -1;
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no death signal, so the changed parent pid is
    // the only sign of it.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int want[3] = {fds.In, fds.Out, fds.Err};
    for (int i = 0; i < 3; ++i) ::dup2(want[i] >= 0 ? want[i] : devNull, i);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // close may overwrite the errno that fork left for the caller.
  int saved = errno;
  ::close(devNull);
  if (pid < 0) {
    errno = saved;
    return -1;
  }
  ::setpgid(pid, pid);  // also here, so the group exists before fork returns to the caller
  return pid;
}

Command::Command(const std::string& shell, bool withStderr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  // "exec": the shell becomes the command, which then has the death signal.
  pid_ = spawnOwnGroup({"/bin/sh", "-c", "exec " + shell}, {-1, p[1], withStderr ? p[1] : -1});
  ::close(p[1]);
  out_ = p[0];
}

Command::~Command() {
  // The negative pid addresses the whole group; after finish, pid_ is -1 and nothing is signalled.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  end();
}

// True means try again, even when a signal interrupted the call and nothing was read. At end of
// output out_ becomes -1, while a passed deadline leaves it open, which is how finish tells them
// apart.
bool Command::readSome(std::chrono::steady_clock::time_point deadline) {
  if (out_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd pfd{out_, POLLIN, 0};
  int r = ::poll(&pfd, 1, int(left.count()));
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(out_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    ::close(out_);
    out_ = -1;
    return false;
  }
  Out.append(buf, std::size_t(n));
  return true;
}

bool Command::readUntil(std::string_view needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Searching all of Out finds a needle split across two reads, or one that came earlier.
  while (Out.find(needle) == std::string::npos) {
    if (!readSome(deadline)) return false;
  }
  return true;
}

const std::string& Command::finish(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (readSome(deadline)) {
  }
  if (pid_ > 0 && out_ >= 0) {  // time is up
    TimedOut = true;
    ::kill(-pid_, SIGKILL);
  }
  end();
  return Out;
}

void Command::end() {
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::string curl(const std::string& args) {
  Command c("curl -s --max-time 60 " + args, false);
  return c.finish();
}

}  // namespace tarnwell::e2e
