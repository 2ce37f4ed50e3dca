#include "util/file.h"

#include "../temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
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

TEST(File, RewriteTruncatesAndKeepsMode) {
  TempDir dir;
  std::string p = dir.write("old.conf", std::string(10000, 'x'));
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(writeFile(p, "short"));
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(*readFile(p), "short");
  ASSERT_TRUE(writeFile(p, ""));
  EXPECT_EQ(*readFile(p), "");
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
      {modTime(dir.file("gone")).error().message(), "stat " + dir.file("gone") + ": no such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(File, ModTimeHasNanosecondsAndFollowsLinks) {
  TempDir dir;
  std::string p = dir.write("f", "x");
  std::string link = dir.file("l");
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto want = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                    std::chrono::nanoseconds(123456789));
  auto direct = modTime(p);
  auto viaLink = modTime(link);
  ASSERT_TRUE(direct);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(*direct, want);
  EXPECT_EQ(*viaLink, want);
}

}  // namespace
}  // namespace tarnwell::util
