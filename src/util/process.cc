#include "util/process.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarnwell::util {
namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

enum class Waited { Ended, TimedOut, Failed };

// Waits for `pid` until `deadline`; Ended with `status` set when it ended.
Waited waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status, int& err) {
  Fd pidfd{int(::syscall(SYS_pidfd_open, pid, 0))};
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Waited::Ended;
    if (r < 0 && errno != EINTR) {
      err = errno;
      return Waited::Failed;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Waited::TimedOut;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int ms = int(std::min<long long>(left, 1000));
    if (pidfd.fd >= 0) {
      pollfd p{pidfd.fd, POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      // no pidfd (old kernel): look again a little later
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
  }
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  // An unset or empty PATH has no entries; otherwise every piece between
  // colons is one, an empty piece meaning the working directory.
  for (size_t start = 0; !path.empty();) {
    size_t colon = path.find(':', start);
    std::string_view dir = path.substr(start, colon == std::string_view::npos ? colon : colon - start);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate.append("/").append(name);
    if (isExecutableFile(candidate)) return Result<std::string>(boost::system::in_place_value, candidate);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH",
               std::make_error_code(std::errc::no_such_file_or_directory));
}

std::string signalName(int sig) {
  // The C library's descriptions, lower-cased, except where the words carry
  // capitals of their own.
  switch (sig) {
    case SIGIO: return "I/O possible";
    case SIGXCPU: return "CPU time limit exceeded";
    default: break;
  }
  const char* d = (sig > 0 && sig < SIGRTMIN) ? ::sigdescr_np(sig) : nullptr;
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string name = d;
  if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(status);
}

Result<void> runShell(const std::string& command, std::chrono::milliseconds limit) {
  auto sh = lookPath("sh");
  if (!sh) return sh.error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // listening sockets and the like must not outlive us in a long-running reload helper
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);  // SIGPIPE is ignored here, not in the child
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::string dashC = "-c";
  std::string text = command;
  char* argv[] = {sh->data(), dashC.data(), text.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, sh->c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return sysError("fork/exec", *sh, rc);

  int status = 0;
  int err = 0;
  Waited w = waitUntil(pid, std::chrono::steady_clock::now() + limit, status, err);
  if (w == Waited::TimedOut) {
    ::kill(-pid, SIGKILL);  // the whole group: a pipeline's other members too
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid) {
      err = errno;
      w = Waited::Failed;
    }
  }
  if (w == Waited::Failed) return sysError("wait", *sh, err);
  std::string outcome = waitStatusText(status);
  if (outcome.empty()) return {};
  return Error(std::move(outcome));
}

}  // namespace tarnwell::util
