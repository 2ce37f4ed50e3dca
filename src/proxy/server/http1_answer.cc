#include "proxy/server/http1_answer.h"

#include "util/text.h"

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace tarnwell::proxy {
namespace {

// A line break inside a value would start a field of its own: it becomes a blank.
void appendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  if (!util::hasLineBreakOrNul(value)) {
    out.append(value);
  } else {
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  out.append("\r\n");
}

}  // namespace

FramingChoice chooseFraming(const FramingInput& in) {
  FramingChoice c;
  c.BodyAllowed = !(in.Status / 100 == 1 || in.Status == 204 || in.Status == 304);
  c.BodyGoes = c.BodyAllowed && !in.HeadRequest;
  if (!c.BodyAllowed) {
    c.Framing = AnswerFraming::None;
  } else if (in.Declared && !(in.Trailers && in.Http11 && !in.HeadRequest)) {
    c.Framing = AnswerFraming::Length;
    c.ContentLength = *in.Declared;
  } else if (in.Finishing && !in.Trailers && !in.HeadRequest) {
    // The whole body is at hand: its length rather than chunks.
    c.Framing = AnswerFraming::Length;
    c.ContentLength = in.HeldBytes;
    c.AddLength = true;
  } else if (in.HeadRequest) {
    c.Framing = AnswerFraming::None;
  } else if (in.Http11) {
    c.Framing = AnswerFraming::Chunked;
    c.DropLength = in.Declared.has_value();
  } else {
    c.Framing = AnswerFraming::UntilClose;
    c.CloseAfter = true;
  }
  if (!c.BodyGoes && c.Framing != AnswerFraming::Length) c.Framing = AnswerFraming::None;
  if (in.ConnectionClose || !in.KeepAlive) c.CloseAfter = true;
  return c;
}

FramingFields takeFramingFields(HeaderFields& fields) {
  FramingFields out;
  fields.removeIf([&](const HeaderField& f) {
    if (util::iequals(f.Name, "Content-Length")) {
      std::uint64_t v = 0;
      auto [p, err] = std::from_chars(f.Value.data(), f.Value.data() + f.Value.size(), v);
      bool usable = err == std::errc() && p == f.Value.data() + f.Value.size() && !f.Value.empty();
      if (usable && (!out.Declared || *out.Declared == v)) {
        out.Declared = v;
        return false;
      }
      return true;  // unusable or conflicting: the chosen framing decides
    }
    if (util::iequals(f.Name, "Transfer-Encoding")) return true;  // the framing is the server's
    if (util::iequals(f.Name, "Connection") && util::listsToken(f.Value, "close")) out.ConnectionClose = true;
    return false;
  });
  return out;
}

void writeAnswerHead(std::string& out, int status, const HeaderFields& fields, const FramingChoice& choice,
                     bool http11, bool handlerAskedClose) {
  std::size_t size = out.size() + 128;
  for (const auto& f : fields) size += f.Name.size() + f.Value.size() + 4;
  out.reserve(size);
  out.append("HTTP/1.1 ");
  char code[12];
  auto [end, err] = std::to_chars(code, code + sizeof code, status);
  out.append(code, end).push_back(' ');
  std::string_view reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason != "<unknown-status>") out.append(reason);
  out.append("\r\n");
  for (const auto& f : fields) {
    if (!util::isToken(f.Name)) continue;
    if (choice.DropLength && util::iequals(f.Name, "Content-Length")) continue;
    appendFieldLine(out, f.Name, f.Value);
  }
  if (choice.AddLength) {
    char n[24];
    auto [e, ec] = std::to_chars(n, n + sizeof n, choice.ContentLength);
    out.append("Content-Length: ").append(n, e).append("\r\n");
  }
  if (choice.Framing == AnswerFraming::Chunked) out.append("Transfer-Encoding: chunked\r\n");
  if (status != 101) {
    if (choice.CloseAfter && !handlerAskedClose) {
      out.append("Connection: close\r\n");
    } else if (!choice.CloseAfter && !http11) {
      out.append("Connection: keep-alive\r\n");
    }
  }
  out.append("\r\n");
}

void appendBody(std::string& out, AnswerFraming framing, std::string_view data) {
  if (data.empty() || framing == AnswerFraming::None) return;
  if (framing == AnswerFraming::Chunked) {
    char size[20];
    auto [end, err] = std::to_chars(size, size + sizeof size, data.size(), 16);
    out.append(size, end).append("\r\n").append(data).append("\r\n");
  } else {
    out.append(data);
  }
}

void appendLastChunk(std::string& out, const HeaderFields& trailers) {
  out.append("0\r\n");
  for (const auto& f : trailers) {
    if (util::isToken(f.Name)) appendFieldLine(out, f.Name, f.Value);
  }
  out.append("\r\n");
}

}  // namespace tarnwell::proxy
