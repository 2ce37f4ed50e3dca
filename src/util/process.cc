#include "util/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

// CLOSE_RANGE_CLOEXEC, which older kernel headers do not name.
constexpr unsigned kCloseRangeCloexec = 1U << 2;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

enum class Waited { Ended, TimedOut, Failed };

// Waits for `pid` until `deadline`; Ended with `status` set when it ended.
Waited waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status, int& err) {
#ifdef SYS_pidfd_open
  Fd pidfd{int(::syscall(SYS_pidfd_open, pid, 0))};
#else
  Fd pidfd;
#endif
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
  // The C library's descriptions with the first letter lower-cased, except
  // where the words carry capitals of their own. A table of our own rather
  // than sigdescr_np, which only glibc has; the numbers come from the
  // platform's headers, which differ between architectures.
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
#ifdef SIGEMT
    case SIGEMT: return "EMT trap";
#endif
    default: return "signal " + std::to_string(sig);
  }
}

void markCloseOnExecFrom(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, unsigned(lowest), ~0U, kCloseRangeCloexec) == 0) return;
#endif
  // Kernels before 5.11: each open descriptor, as the process lists them.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < lowest || fd == own) continue;
    int flags = ::fcntl(int(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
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
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  // Elsewhere the child cannot be told to close them; nothing here needs a
  // descriptor to survive an exec, so mark them all in this process instead.
  markCloseOnExecFrom(3);
#endif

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
