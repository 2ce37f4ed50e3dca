#include "util/file.h"

#include "../temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwell::util {
namespace {

using tarnwell::testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(File, WriteCreatesWith0644AndReadsBack) {
  TempDir dir;
  std::string p = dir.file("new.conf");
  mode_t old = ::umask(0);  // so the mode asked for is the mode seen
  auto w = writeFile(p, std::string("a\0b\nc", 5));
  ::umask(old);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(modeOf(p), 0644u);
  auto r = readFile(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string("a\0b\nc", 5));
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The names in a directory, so a test sees any temporary file left behind.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(File, RewriteReplacesTheFileWholeKeepingModeAndOwner) {
  TempDir dir;
  std::string p = dir.write("old.conf", std::string(10000, 'x'));
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  const ino_t before = statOf(p).st_ino;
  ASSERT_TRUE(writeFile(p, "short"));
  EXPECT_EQ(*readFile(p), "short");
  struct stat st = statOf(p);
  EXPECT_NE(st.st_ino, before) << "written in place, not renamed over";
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  ASSERT_TRUE(writeFile(p, ""));
  EXPECT_EQ(*readFile(p), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"old.conf"});
}

TEST(File, SymbolicLinksStayLinks) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  std::string real = dir.write("sub/real.conf", "old");
  // Relative targets are taken from each link's own directory.
  ASSERT_EQ(::symlink("real.conf", dir.file("sub/inner").c_str()), 0);
  ASSERT_EQ(::symlink("sub/inner", dir.file("outer").c_str()), 0);
  ASSERT_EQ(::symlink("sub/new.conf", dir.file("dangling").c_str()), 0);

  ASSERT_TRUE(writeFile(dir.file("outer"), "via two links"));
  EXPECT_EQ(*readFile(real), "via two links");
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("outer")).st_mode));
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("sub/inner")).st_mode));

  ASSERT_TRUE(writeFile(dir.file("dangling"), "new file"));
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("dangling")).st_mode));
  EXPECT_EQ(*readFile(dir.file("sub/new.conf")), "new file");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dangling", "outer", "sub"}));
  EXPECT_EQ(entries(dir.file("sub")), (std::vector<std::string>{"inner", "new.conf", "real.conf"}));
}

TEST(File, HardLinkedFileIsWrittenInPlace) {
  TempDir dir;
  std::string a = dir.write("a", "old");
  ASSERT_EQ(::link(a.c_str(), dir.file("b").c_str()), 0);
  ASSERT_TRUE(writeFile(a, "new"));
  EXPECT_EQ(*readFile(dir.file("b")), "new");  // both names still one file
  EXPECT_EQ(statOf(a).st_ino, statOf(dir.file("b")).st_ino);
}

// Runs `fn` without the power to override file permissions: as root in a
// child process that has become nobody, otherwise right here.
std::string unprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string got = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? fn() : "cannot become nobody";
    ssize_t ignored = ::write(pipefd[1], got.data(), got.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

std::string outcome(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(File, UnwritableDirectoryFallsBackToInPlace) {
  TempDir dir;
  std::string p = dir.write("smartdns.conf", "old text");
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);  // the file itself is writable by anyone
  // Searchable by everyone, writable by its owner only (and not at all when that is us).
  ASSERT_EQ(::chmod(dir.path().c_str(), ::geteuid() == 0 ? 0755 : 0555), 0);
  const ino_t before = statOf(p).st_ino;
  std::string q = dir.file("new.conf");
  std::string rewrite = unprivileged([&] { return outcome(writeFile(p, "new text")); });
  std::string create = unprivileged([&] { return outcome(writeFile(q, "x")); });
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(rewrite, "ok");
  EXPECT_EQ(*readFile(p), "new text");
  EXPECT_EQ(statOf(p).st_ino, before);
  // A new file there cannot be made either way: the in-place error.
  EXPECT_EQ(create, "open " + q + ": permission denied");
}

TEST(File, UnwritableFileFailsAsInPlaceWouldAndIsKept) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the directory is no obstacle
  std::string p = dir.write("smartdns.conf", "old text");
  ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
  std::string got = unprivileged([&] { return outcome(writeFile(p, "new")); });
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(got, "open " + p + ": permission denied");
  EXPECT_EQ(*readFile(p), "old text");
}

TEST(File, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  std::string p = dir.write("smartdns.conf", "old text");
  // A file size limit makes writes past 100 bytes fail, as a full disk would.
  struct sigaction ign {}, oldAction {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &oldAction), 0);
  rlimit oldLimit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  rlimit small = oldLimit;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = writeFile(p, std::string(1000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write " + p + ": file too large");
  EXPECT_EQ(*readFile(p), "old text");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"smartdns.conf"});
}

TEST(File, ErrorsNameStepPathAndReason) {
  TempDir dir;
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {writeFile("", "x").error().message(), "open : no such file or directory"},
      {writeFile(dir.file("no/such"), "x").error().message(), "open " + dir.file("no/such") + ": no such file or directory"},
      {writeFile(dir.path(), "x").error().message(), "open " + dir.path() + ": is a directory"},
      {writeFile("/dev/full", "x").error().message(), "write /dev/full: no space left on device"},
      {readFile("").error().message(), "open : no such file or directory"},
      {readFile(dir.path()).error().message(), "read " + dir.path() + ": is a directory"},
      {fileStamp(dir.file("gone")).error().message(), "stat " + dir.file("gone") + ": no such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(File, StampHasNanosecondsFollowsLinksAndSeesEveryWrite) {
  TempDir dir;
  std::string p = dir.write("f", "x");
  std::string link = dir.file("l");
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto want = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                    std::chrono::nanoseconds(123456789));
  auto direct = fileStamp(p);
  auto viaLink = fileStamp(link);
  ASSERT_TRUE(direct);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(direct->ModTime, want);
  EXPECT_EQ(*viaLink, *direct);
  // Rewritten and its time put back: the stamp still differs (size, inode or change time).
  ASSERT_TRUE(writeFile(p, "yy"));
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto after = fileStamp(p);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ModTime, want);
  EXPECT_NE(*after, *direct);
}

}  // namespace
}  // namespace tarnwell::util
