#include "proxy/server/response_head.h"

#include "util/text.h"

#include <array>
#include <cstdint>
#include <ctime>

namespace tarnwell::proxy {
namespace {

constexpr std::size_t kSniffLen = 512;

bool isWhitespaceByte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool startsWith(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && data.substr(0, prefix.size()) == prefix;
}

// An HTML tag pattern: the tag (letters compared without case) followed by a
// tag-terminating byte, a blank or ">".
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  unsigned char term = static_cast<unsigned char>(data[tag.size()]);
  return term == ' ' || term == '>';
}

// Pattern with a mask: bytes of `data` under `mask` equal `pattern`.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv,
    "<A"sv,             "<STYLE"sv, "<TITLE"sv, "<B"sv,     "<BODY"sv,   "<BR"sv, "<P"sv,  "<!--"sv,
};

std::uint32_t bigEndian32(std::string_view d, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(d[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(d[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(d[at + 2])} << 8) | std::uint32_t{static_cast<unsigned char>(d[at + 3])};
}

bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(d, 0);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Compatible brands follow the minor version.
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool isWebm(std::string_view d) {
  if (!startsWith(d, "\x1A\x45\xDF\xA3"sv)) return false;
  // Look for the DocType element (0x42 0x82) near the start and its "webm" value.
  for (std::size_t at = 4; at + 1 < d.size() && at < 38; ++at) {
    if (d[at] != '\x42' || d[at + 1] != '\x82') continue;
    std::size_t p = at + 2;
    if (p >= d.size()) return false;
    // Length as an EBML variable-size integer: its size is one more than the
    // number of leading zero bits of its first byte.
    unsigned char first = static_cast<unsigned char>(d[p]);
    std::size_t size = 1;
    for (unsigned char mask = 0x80; size < 8 && !(first & mask); mask >>= 1) ++size;
    p += size;
    while (p < d.size() && d[p] == '\0') ++p;
    return d.substr(p).starts_with("webm");
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view firstBytes) {
  std::string_view d = firstBytes.substr(0, kSniffLen);

  std::size_t ws = 0;
  while (ws < d.size() && isWhitespaceByte(static_cast<unsigned char>(d[ws]))) ++ws;
  std::string_view trimmed = d.substr(ws);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (startsWith(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(d, "%PDF-")) return "application/pdf";
  if (startsWith(d, "%!PS-Adobe-")) return "application/postscript";

  if (startsWith(d, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (startsWith(d, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (startsWith(d, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";

  // Images.
  if (startsWith(d, "\x00\x00\x01\x00"sv) || startsWith(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (startsWith(d, "BM")) return "image/bmp";
  if (startsWith(d, "GIF87a") || startsWith(d, "GIF89a")) return "image/gif";
  if (matchesMasked(d, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv)) return "image/webp";
  if (startsWith(d, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (startsWith(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";

  // Audio and video.
  if (matchesMasked(d, "FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) return "audio/aiff";
  if (startsWith(d, "ID3")) return "audio/mpeg";
  if (startsWith(d, "OggS\0"sv)) return "application/ogg";
  if (startsWith(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (matchesMasked(d, "RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) return "video/avi";
  if (matchesMasked(d, "RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) return "audio/wave";
  if (isMp4(d)) return "video/mp4";
  if (isWebm(d)) return "video/webm";

  // Fonts.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (startsWith(d, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (startsWith(d, "OTTO")) return "font/otf";
  if (startsWith(d, "ttcf")) return "font/collection";
  if (startsWith(d, "wOFF")) return "font/woff";
  if (startsWith(d, "wOF2")) return "font/woff2";

  // Archives and code.
  if (startsWith(d, "\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (startsWith(d, "PK\x03\x04"sv)) return "application/zip";
  if (startsWith(d, "Rar!\x1A\x07\x00"sv) || startsWith(d, "Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
  if (startsWith(d, "\0asm"sv)) return "application/wasm";

  for (char c : d) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string_view httpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // Every answer carries the date: format once per second per thread.
  thread_local std::time_t cachedSecs = -1;
  thread_local std::string cached;
  if (secs != cachedSecs) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    cachedSecs = secs;
  }
  return cached;
}

void completeHead(HeaderFields& fields, std::string_view firstBody) {
  bool hasDate = false, hasType = false, hasEncoding = false;
  for (const auto& f : fields) {
    if (util::iequals(f.Name, "Date")) hasDate = true;
    else if (util::iequals(f.Name, "Content-Type")) hasType = true;
    else if (util::iequals(f.Name, "Content-Encoding")) hasEncoding = true;
  }
  if (!hasDate) fields.add("Date", httpDate(std::chrono::system_clock::now()));
  if (!firstBody.empty() && !hasType && !hasEncoding) {
    fields.add("Content-Type", sniffContentType(firstBody));
  }
}

}  // namespace tarnwell::proxy
