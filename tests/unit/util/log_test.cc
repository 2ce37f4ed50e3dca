#include "util/log.h"
#include "../support/local_time.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace tarnwell::util {
namespace {

TEST(Logger, LocalTimePrefixAndOneLineFeed) {
  auto t = test_support::localInstant(2026, 3, 7, 9, 5, 4);
  EXPECT_EQ(formatLogLine(t, "hello"), "2026/03/07 09:05:04 hello\n");
  EXPECT_EQ(formatLogLine(t, "ends\n"), "2026/03/07 09:05:04 ends\n");
  EXPECT_EQ(formatLogLine(t, ""), "2026/03/07 09:05:04 \n");
  EXPECT_EQ(formatLogLine(t, "a\nb"), "2026/03/07 09:05:04 a\nb\n");
}

TEST(Logger, LinesFromManyThreadsNeverMix) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto clock = [] { return std::chrono::system_clock::time_point{}; };
  Logger log(fds[1], clock);
  const std::string body(300, 'x');
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.write(std::to_string(t) + body);
    });
  for (auto& w : writers) w.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0, pos = 0;
  const std::string prefix = formatLogLine({}, "").substr(0, 20);
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(pos, end - pos);
    ASSERT_EQ(line.size(), 20 + 1 + body.size()) << line;
    EXPECT_EQ(line.substr(0, 20), prefix);
    EXPECT_EQ(line.substr(21), body);
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(Text, QuoteEscapesLikeTheLogExpects) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"域名", "\"域名\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnwell::util
