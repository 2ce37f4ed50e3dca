// The fixed header rewrites of forwarding, as pure functions: the outgoing
// request built from the client's, and the answer head relayed back.
#pragma once

#include "proxy/exchange.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::proxy {

// Whether one of the `name` headers, split at commas and trimmed of blanks
// and tabs, equals `token` (letter case ignored).
bool listsToken(const HeaderFields& fields, std::string_view name, std::string_view token);
// The first value of `name`; a view valid until `fields` changes.
std::optional<std::string_view> firstValue(const HeaderFields& fields, std::string_view name);
void removeAll(HeaderFields& fields, std::string_view name);
// Removes every header the Connection header names, then the hop-by-hop ones.
void removeHopByHop(HeaderFields& fields);

struct OutgoingRequest {
  std::string Head;             // request line, fields and the blank line, ready to send
  std::string UpgradeProtocol;  // the protocol the client asked to switch to; empty for none
  bool AddedGzip = false;       // we asked for gzip, so a gzip answer is decoded
  bool Chunked = false;         // the body goes out in chunks (length unknown)
};

// The outgoing request for a client request whose declared body length is
// `bodyLength` (nullopt: unknown), its head written straight from the
// client's fields: no copy of them is made. `fallbackHost` stands in for an
// empty Host value. Fails for a requested protocol that is not printable
// ASCII, and for a method, target, name or value that would break the framing.
util::Result<OutgoingRequest> rewriteRequest(const Request& req, std::optional<std::uint64_t> bodyLength,
                                             std::string_view fallbackHost);

struct AnswerHead {
  HeaderFields Fields;
  bool FlushEach = false;  // event stream or no declared length
};

// The answer's fields as relayed to the client: hop-by-hop headers removed,
// the announced trailers listed again in one Trailer header, and the
// framing headers dropped that no longer hold (chunked answers lose
// Content-Length; a decoded gzip answer loses Content-Encoding and
// Content-Length).
AnswerHead relayedAnswerHead(HeaderFields fields, bool chunked, bool decodedGzip);

// The media type of a Content-Type value: before any ';', trimmed.
std::string_view mediaType(std::string_view contentType);

}  // namespace tarnwell::proxy
