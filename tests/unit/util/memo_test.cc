#include "util/memo.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwell::util {
namespace {

TEST(TextMemo, KeepsRecentKeysAndForgetsTheOldestPastItsBound) {
  TextMemo<std::string, 3> memo;
  int made = 0;
  auto get = [&](std::string key) {
    return memo.get(key, [&] {
      ++made;
      return "v:" + key;
    });
  };
  EXPECT_EQ(get("a"), "v:a");
  EXPECT_EQ(get("b"), "v:b");
  EXPECT_EQ(get("a"), "v:a");
  EXPECT_EQ(made, 2);  // the second "a" came from the memo

  EXPECT_EQ(get("c"), "v:c");
  EXPECT_EQ(get("d"), "v:d");  // full: replaces "a", the oldest
  EXPECT_EQ(made, 4);
  EXPECT_EQ(get("b"), "v:b");
  EXPECT_EQ(get("c"), "v:c");
  EXPECT_EQ(made, 4);
  EXPECT_EQ(get("a"), "v:a");  // made again, now in place of "b"
  EXPECT_EQ(made, 5);
  EXPECT_EQ(get("d"), "v:d");
  EXPECT_EQ(get("b"), "v:b");
  EXPECT_EQ(made, 6);
}

TEST(TextMemo, KeysDifferingOnlyInLengthOrCaseAreDistinct) {
  TextMemo<int> memo;
  int next = 0;
  auto get = [&](std::string_view key) { return memo.get(key, [&] { return ++next; }); };
  int a = get("http://a");
  int b = get("http://a/");
  int c = get("HTTP://a");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(get("http://a"), a);
}

}  // namespace
}  // namespace tarnwell::util
