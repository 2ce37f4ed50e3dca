// The head of an HTTP/1 answer: first the framing is chosen from what the
// handler set and what the request allows, then the head is written.
#pragma once

#include "proxy/exchange.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::proxy {

enum class AnswerFraming {
  None,        // no body bytes go out (HEAD, 1xx, 204, 304, or nothing to send)
  Length,      // Content-Length
  Chunked,     // HTTP/1.1, length unknown or trailers to send
  UntilClose,  // HTTP/1.0, length unknown: the end of the connection ends the body
};

// What the framing is chosen from.
struct FramingInput {
  int Status = 200;
  bool HeadRequest = false;
  bool Http11 = true;
  bool KeepAlive = true;                    // the request allows another one after it
  std::optional<std::uint64_t> Declared{};  // a usable Content-Length among the fields
  bool ConnectionClose = false;             // the fields carry "Connection: close"
  bool Finishing = false;                   // the whole body is at hand
  std::size_t HeldBytes = 0;                // of it, this many (when finishing)
  bool Trailers = false;                    // trailer fields follow the body
};

struct FramingChoice {
  AnswerFraming Framing = AnswerFraming::None;
  std::uint64_t ContentLength = 0;  // for Length
  bool AddLength = false;           // the server adds Content-Length itself
  bool DropLength = false;          // a declared length gives way to chunks
  bool BodyAllowed = true;          // the status may carry a body
  bool BodyGoes = true;             // body bytes go to the client at all
  bool CloseAfter = false;          // the connection closes after this answer
};

FramingChoice chooseFraming(const FramingInput& in);

// Takes out of `fields` what the framing is the server's to decide
// (Transfer-Encoding, unusable or conflicting Content-Length) and reports
// the declared length and whether the handler asked to close.
struct FramingFields {
  std::optional<std::uint64_t> Declared;
  bool ConnectionClose = false;
};
FramingFields takeFramingFields(HeaderFields& fields);

// Appends the status line, the fields (names that are not tokens left out,
// line breaks in values made blanks), the framing the choice adds and the
// blank line.
void writeAnswerHead(std::string& out, int status, const HeaderFields& fields, const FramingChoice& choice,
                     bool http11, bool handlerAskedClose);

// Appends one piece of body in the chosen framing.
void appendBody(std::string& out, AnswerFraming framing, std::string_view data);
// Appends the end of a chunked body with its trailer fields.
void appendLastChunk(std::string& out, const HeaderFields& trailers);

}  // namespace tarnwell::proxy
