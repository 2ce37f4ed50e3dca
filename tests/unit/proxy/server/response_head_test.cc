/*
 * Checks how a response's head is filled in: a content type guessed from the body's first bytes, a
 * date in the fixed HTTP form, and the step that adds both to a list of header fields. The guess
 * and the date are tested alone with exact strings. The last test then runs them together through
 * completeHead, which changes the list in place, so it looks at how many fields there are and in
 * what order. No state passes between tests.
 */
#include "proxy/server/response_head.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwell::proxy {
namespace {

using namespace std::string_literals;

TEST(SniffContentType, Table) {
  struct Case {
    // Owns its bytes and their count, so a body may hold NULs, provided its literal has the s
    // suffix: "\0"s is one byte and binary, while a plain "\0" would become the empty body, which
    // is text.
    std::string Body;
    std::string_view Want;
  };
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world\n", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {" \t\r\n<HtMl>", "text/html; charset=utf-8"},
      {"<p ", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<bogus>", "text/plain; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" needs a terminating byte
      {"<html", "text/plain; charset=utf-8"},  // terminating byte missing
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // no white-space skip for PDF
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"GIF89a\x01\x00", "image/gif"},
      {"GIF87a", "image/gif"},
      {"\x89PNG\r\n\x1A\n\0\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM\x00\x00"s, "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\0\0\0AVI LIST"s, "video/avi"},
      {"OggS\0\2"s, "application/ogg"},
      {"ID3\3\0"s, "audio/mpeg"},
      {"\0\0\0\x14" "ftypmp42\0\0\0\0" "isom"s, "video/mp4"},
      {"\0\0\0\x18" "ftypisom\0\0\0\0" "mp41" "isom"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\3\4"s, "application/zip"},
      {"Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"OTTO", "font/otf"},
      {"\0\1\0\0\0"s, "font/ttf"},
      {"a\x01" "b", "application/octet-stream"},
      {"tab\tand\x1B escape\x0C", "text/plain; charset=utf-8"},  // ESC and FF are not binary
      {"\0"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniffContentType(c.Body), c.Want) << testing::PrintToString(c.Body);
  }
}

TEST(SniffContentType, LooksAtFirst512BytesOnly) {
  std::string text(512, 'a');
  // The control byte is at index 512, just past the window, so only letters are judged; in the
  // next check it is at index 511, the last byte looked at, and makes the body binary.
  EXPECT_EQ(sniffContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
  std::string spaces(600, ' ');
  // The spaces fill the whole window, so the tag at index 600 is not reached even though leading
  // white space is skipped.
  EXPECT_EQ(sniffContentType(spaces + "<html>"), "text/plain; charset=utf-8");
}

TEST(HttpDate, ImfFixdate) {
  auto t = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Fractions of a second are dropped, not rounded: 37.999 s still prints as 37.
  EXPECT_EQ(httpDate(t + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(std::chrono::system_clock::from_time_t(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(CompleteHead, AddsDateAndSniffedTypeOnlyWhenAbsent) {
  HeaderFields f;
  completeHead(f, "<html>");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Name, "Date");
  // The value depends on the clock, so only its length is checked; the fixed form has 29
  // characters.
  EXPECT_EQ(f[0].Value.size(), 29u);
  EXPECT_EQ(f[1].Name, "Content-Type");
  EXPECT_EQ(f[1].Value, "text/html; charset=utf-8");

  // Lower-case names count as present, so neither field is added a second time.
  HeaderFields kept{{"date", "x"}, {"content-type", "a/b"}};
  completeHead(kept, "<html>");
  EXPECT_EQ(kept.size(), 2u);

  // An encoded body shows the bytes of its coding, not of its content, so no type is guessed. Date
  // lands at index 1, behind the field already there.
  HeaderFields encoded{{"Content-Encoding", "gzip"}};
  completeHead(encoded, "\x1F\x8B\x08");
  EXPECT_EQ(encoded.size(), 2u);  // Date only
  EXPECT_EQ(encoded[1].Name, "Date");

  HeaderFields empty;
  // sniffContentType gives text/plain for an empty body, so it is completeHead that leaves the
  // type out here.
  completeHead(empty, "");
  EXPECT_EQ(empty.size(), 1u);  // no body, no type
}

}  // namespace
}  // namespace tarnwell::proxy
