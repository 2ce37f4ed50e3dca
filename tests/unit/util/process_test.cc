#include "util/process.h"

#include "../temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnwell::util {
namespace {

using namespace std::chrono_literals;
using tarnwell::testing::TempDir;

std::string outcome(const std::string& command, std::chrono::milliseconds limit = 10s) {
  auto r = runShell(command, limit);
  return r ? "ok" : r.error().message();
}

// Sets PATH for one test and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const char* value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) ::setenv("PATH", value, 1);
    else ::unsetenv("PATH");
  }
  ~ScopedPath() {
    if (had_) ::setenv("PATH", old_.c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(Process, WaitStatusTexts) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {0, ""},
      {3 << 8, "exit status 3"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGHUP, "signal: hangup"},
      {SIGINT, "signal: interrupt"},
      {SIGPIPE, "signal: broken pipe"},
      {SIGUSR1, "signal: user defined signal 1"},
      {SIGIO, "signal: I/O possible"},
      {SIGXCPU, "signal: CPU time limit exceeded"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
  };
  for (const Case& c : cases) EXPECT_EQ(waitStatusText(c.status), c.want) << c.status;
  EXPECT_EQ(signalName(SIGRTMIN + 2), "signal " + std::to_string(SIGRTMIN + 2));
}

#ifdef __GLIBC__
// The fixed table must read as the C library's own descriptions did.
TEST(Process, SignalNamesMatchTheCLibrary) {
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    const char* d = ::sigdescr_np(sig);
    std::string want = d ? d : "signal " + std::to_string(sig);
    if (d && sig != SIGIO && sig != SIGXCPU) want[0] = char(std::tolower(static_cast<unsigned char>(want[0])));
    EXPECT_EQ(signalName(sig), want) << sig;
  }
}
#endif

TEST(Process, MarkCloseOnExecFrom) {
  int low = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, like a socket from a library
  int high = ::fcntl(low, F_DUPFD, 200);
  ASSERT_GE(low, 3);
  ASSERT_GE(high, 200);
  markCloseOnExecFrom(high);
  EXPECT_EQ(::fcntl(low, F_GETFD) & FD_CLOEXEC, 0);  // below the bound: left alone
  EXPECT_NE(::fcntl(high, F_GETFD) & FD_CLOEXEC, 0);
  markCloseOnExecFrom(3);
  EXPECT_NE(::fcntl(low, F_GETFD) & FD_CLOEXEC, 0);
  ::close(low);
  ::close(high);
}

TEST(Process, ExitAndSignalOutcomes) {
  EXPECT_EQ(outcome(""), "ok");
  EXPECT_EQ(outcome("true; echo noise; echo more >&2"), "ok");
  EXPECT_EQ(outcome("exit 3"), "exit status 3");
  EXPECT_EQ(outcome("false | true && exit 4"), "exit status 4");
  EXPECT_EQ(outcome("kill -TERM $$"), "signal: terminated");
  EXPECT_EQ(outcome("kill -HUP $$"), "signal: hangup");
  EXPECT_EQ(outcome("kill -KILL $$"), "signal: killed");
}

TEST(Process, ChildGetsNullStreamsOwnGroupNoExtraDescriptors) {
  TempDir dir;
  int leaked = ::open(dir.path().c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // Checked by the shell on itself: exit codes say which property is missing.
  std::string cmd = "for n in 0 1 2; do [ /proc/$$/fd/$n -ef /dev/null ] || exit 6; done;"
                    " [ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && exit 7;"
                    " [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] || exit 8; exit 0";
  EXPECT_EQ(outcome(cmd), "ok");
  ::close(leaked);
}

TEST(Process, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // Ignored and blocked here; the shell must still die of them.
  struct sigaction ign {}, oldPipe {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &oldPipe), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  std::string pipeOutcome = outcome("kill -PIPE $$; exit 5");
  std::string termOutcome = outcome("kill -TERM $$; exit 5");
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  EXPECT_EQ(pipeOutcome, "signal: broken pipe");
  EXPECT_EQ(termOutcome, "signal: terminated");
}

TEST(Process, ShellLookUpFailures) {
  TempDir dir;
  const std::string notFound = "exec: \"sh\": executable file not found in $PATH";
  {
    ScopedPath p("");
    EXPECT_EQ(outcome("true"), notFound);
  }
  {
    ScopedPath p(nullptr);
    EXPECT_EQ(outcome("true"), notFound);
  }
  std::string plain = dir.write("sh", "not a program");  // present but not executable
  {
    ScopedPath p(dir.path().c_str());
    EXPECT_EQ(outcome("true"), notFound);
  }
  ASSERT_EQ(::chmod(plain.c_str(), 0755), 0);  // executable, but no format the kernel runs
  {
    ScopedPath p((std::string("/nonexistent:") + dir.path()).c_str());
    EXPECT_EQ(outcome("true"), "fork/exec " + plain + ": exec format error");
  }
}

bool goneOrZombie(pid_t pid) {
  std::string stat = tarnwell::testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(Process, WaitIsBoundedAndKillsTheWholeGroup) {
  TempDir dir;
  std::string pidFile = dir.file("pid");
  auto start = std::chrono::steady_clock::now();
  std::string got = outcome("sleep 30 & echo $! > " + pidFile + "; wait", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, "signal: killed");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  pid_t grandchild = std::atoi(tarnwell::testing::slurp(pidFile).c_str());
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = goneOrZombie(grandchild)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "the background child of the shell survived";
}

}  // namespace
}  // namespace tarnwell::util
