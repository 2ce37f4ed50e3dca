/*
 * Drives a streaming gzip decoder through one loop, decode, which hands over compressed bytes
 * piece by piece and drains each piece before giving the next. Input built with gzipOf must come
 * back as the original text, while damaged input must give an error. finish runs after the last
 * piece, the point where a stream that stopped early can be told from a complete one. Each stream
 * gets a fresh Gunzip, as the object carries its position from piece to piece.
 */
#include "proxy/forward/gunzip.h"
#include "../../support/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tarnwell::proxy {
namespace {

using test_support::gzipOf;

std::string sampleText(std::size_t n) {
  std::mt19937 rng(7);
  std::string s;
  s.reserve(n);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon "};
  while (s.size() < n) s += words[rng() % 5];
  s.resize(n);
  return s;
}

// Feeds `in` in pieces of `inPiece` and reads with room `outRoom`.
util::Result<std::string> decode(Gunzip& gz, const std::string& in, std::size_t inPiece, std::size_t outRoom) {
  std::string out;
  std::string room(outRoom, '\0');
  for (std::size_t pos = 0; pos < in.size(); pos += inPiece) {
    gz.setInput(std::string_view(in).substr(pos, inPiece));
    while (!gz.needsInput()) {
      auto n = gz.read(std::span<char>(room.data(), room.size()));
      if (!n) return n.error();
      // Zero bytes without an error ends this piece; without the break the loop could spin.
      if (*n == 0) break;
      EXPECT_LE(*n, outRoom);
      out.append(room.data(), *n);
    }
  }
  if (auto r = gz.finish(); !r) return r.error();
  return util::Result<std::string>(boost::system::in_place_value, std::move(out));
}

TEST(Gunzip, DecodesInAnyPieceSizes) {
  const std::string text = sampleText(300000);
  const std::string packed = gzipOf(text);
  for (auto [inPiece, outRoom] : {std::pair<std::size_t, std::size_t>{1, 7}, {4096, 32768}, {packed.size(), 32768}}) {
    Gunzip gz;
    auto out = decode(gz, packed, inPiece, outRoom);
    ASSERT_TRUE(out) << out.error().Message;
    EXPECT_EQ(*out, text) << inPiece << "/" << outRoom;
  }
}

TEST(Gunzip, ConcatenatedMembersAndEmptyBody) {
  Gunzip gz;
  auto out = decode(gz, gzipOf("first ") + gzipOf("second"), 5, 3);
  ASSERT_TRUE(out) << out.error().Message;
  EXPECT_EQ(*out, "first second");

  Gunzip empty;
  auto none = decode(empty, "", 1, 16);
  // With no input the loop never runs, so finish alone must accept an empty body.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(Gunzip, CorruptAndTruncatedDataAreErrors) {
  std::string packed = gzipOf(sampleText(5000));
  std::string corrupt = packed;
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  Gunzip a;
  EXPECT_FALSE(decode(a, corrupt, 100, 1000));

  Gunzip b;
  // The gzip trailer is 8 bytes, so cutting 10 also takes the last 2 bytes of compressed data.
  auto truncated = decode(b, packed.substr(0, packed.size() - 10), 100, 1000);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Message, "gzip: unexpected EOF");

  Gunzip c;
  EXPECT_FALSE(decode(c, "this is not gzip at all", 4, 100));

  Gunzip d;
  EXPECT_FALSE(decode(d, packed + "trailing garbage", 100, 1000));
}

}  // namespace
}  // namespace tarnwell::proxy
