// What the server adds to every answer's head, the same on HTTP/1 and HTTP/2.
#pragma once

#include "proxy/exchange.h"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwell::proxy {

// How much of a body the Content-Type guess looks at.
constexpr std::size_t kSniffBytes = 512;

// Content type of a body from its first bytes (at most 512 are looked at),
// by the WHATWG MIME Sniffing rules; "text/plain; charset=utf-8" and
// "application/octet-stream" are the usual fall-backs.
std::string_view sniffContentType(std::string_view firstBytes);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT". The text is the thread's
// own, valid until the thread asks for another second.
std::string_view httpDate(std::chrono::system_clock::time_point t);

// Adds Date when absent and, for a non-empty body with neither Content-Type
// nor Content-Encoding, a Content-Type sniffed from `firstBody`.
void completeHead(HeaderFields& fields, std::string_view firstBody);

}  // namespace tarnwell::proxy
