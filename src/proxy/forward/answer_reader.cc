#include "proxy/forward/answer_reader.h"

#include "util/text.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>

#include <charconv>

namespace tarnwell::proxy {
namespace {

namespace http = boost::beast::http;

// Read pieces grow to this size for a body that goes on.
constexpr std::size_t kPiece = 32 * 1024;
// A first read large enough for a head and a small body, so a burst of
// exchanges in flight does not hold a piece each.
constexpr std::size_t kFirstRead = 4 * 1024;

// The read buffer goes back to this thread's spare after each exchange: a
// fresh block per request costs more than relaying a small answer.
using FlatBuffer = boost::beast::flat_buffer;
FlatBuffer& spareBuffer() {
  thread_local FlatBuffer b;
  return b;
}

bool isFieldValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool validFieldValue(std::string_view v) {
  for (char c : v) {
    if (!isFieldValueByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

util::Error malformed(std::string_view why) { return util::Error(std::string(why)); }

// The framing the head states, by the rules for answers: the transfer
// coding decides over a length, and without either the close ends the body.
util::Result<void> decideFraming(TargetHead& h, bool headRequest) {
  if (headRequest || h.Status / 100 == 1 || h.Status == 204 || h.Status == 304) {
    h.Body = AnswerBody::None;
    return {};
  }
  bool coded = false;
  int chunkedCount = 0;
  std::string_view finalCoding;
  std::optional<std::uint64_t> length;
  bool badLength = false;
  for (const auto& f : h.Fields) {
    if (util::iequals(f.Name, "Transfer-Encoding")) {
      coded = true;
      util::forEachListElement(f.Value, [&](std::string_view el) {
        finalCoding = el;
        if (util::iequals(el, "chunked")) ++chunkedCount;
      });
    } else if (util::iequals(f.Name, "Content-Length")) {
      util::forEachListElement(f.Value, [&](std::string_view el) {
        std::uint64_t v = 0;
        auto [p, err] = std::from_chars(el.data(), el.data() + el.size(), v);
        if (err != std::errc() || p != el.data() + el.size() || (length && *length != v)) badLength = true;
        length = v;
      });
      if (util::trimOws(f.Value).empty()) badLength = true;
    }
  }
  if (coded) {
    if (chunkedCount > 1) return malformed("chunked applied more than once");
    h.Body = util::iequals(finalCoding, "chunked") ? AnswerBody::Chunked : AnswerBody::UntilClose;
    return {};
  }
  if (badLength) return malformed("invalid Content-Length");
  if (length) {
    h.Body = AnswerBody::Length;
    h.Length = *length;
    return {};
  }
  h.Body = AnswerBody::UntilClose;
  return {};
}

}  // namespace

// Splits off the next line ending in LF (a CR before it dropped); nullopt
// while no LF has arrived. Bytes searched once are not searched again.
std::optional<std::string_view> AnswerHeadParser::nextLine(std::string_view bytes) {
  auto lf = bytes.find('\n', std::max(lineAt_, searched_));
  if (lf == std::string_view::npos) {
    searched_ = bytes.size();
    return std::nullopt;
  }
  std::string_view line = bytes.substr(lineAt_, lf - lineAt_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  lineAt_ = searched_ = lf + 1;
  return line;
}

// HTTP/1.x SP 3DIGIT [SP reason]
util::Result<void> AnswerHeadParser::takeStatusLine(std::string_view s) {
  if (s.size() < 12 || s.substr(0, 7) != "HTTP/1." || (s[7] != '0' && s[7] != '1') || s[8] != ' ') {
    return malformed("malformed HTTP status line");
  }
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (s[i] < '0' || s[i] > '9') return malformed("malformed HTTP status code");
    status = status * 10 + (s[i] - '0');
  }
  if (status < 100) return malformed("malformed HTTP status code");
  std::string_view reason;
  if (s.size() > 12) {
    if (s[12] != ' ') return malformed("malformed HTTP status line");
    reason = s.substr(13);
    if (!validFieldValue(reason)) return malformed("malformed HTTP status line");
  }
  head_.Status = status;
  head_.Reason.assign(reason);
  return {};
}

util::Result<void> AnswerHeadParser::takeFieldLine(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the field before it.
    if (head_.Fields.empty()) return malformed("malformed HTTP header: folded first line");
    std::string_view more = util::trimOws(line);
    if (!validFieldValue(more)) return malformed("malformed HTTP header value");
    std::string joined = " ";
    joined.append(more);
    head_.Fields.extendLastValue(joined);
    return {};
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return malformed("malformed HTTP header line");
  std::string_view name = line.substr(0, colon);
  std::string_view value = util::trimOws(line.substr(colon + 1));
  if (!util::isToken(name)) return malformed("malformed HTTP header name " + util::quote(name));
  if (!validFieldValue(value)) return malformed("malformed HTTP header value for " + util::quote(name));
  head_.Fields.add(name, value);
  return {};
}

util::Result<std::size_t> AnswerHeadParser::parse(std::string_view bytes) {
  for (;;) {
    auto line = nextLine(bytes);
    if (!line) return std::size_t{0};
    if (!statusTaken_) {
      if (auto r = takeStatusLine(*line); !r) return r.error();
      statusTaken_ = true;
      continue;
    }
    if (line->empty()) break;
    if (auto r = takeFieldLine(*line); !r) return r.error();
  }
  if (auto r = decideFraming(head_, headRequest_); !r) return r.error();
  return lineAt_;
}

util::Result<std::size_t> parseAnswerHead(std::string_view bytes, bool headRequest, TargetHead& out) {
  AnswerHeadParser parser(headRequest);
  auto took = parser.parse(bytes);
  if (took && *took > 0) out = std::move(parser.head());
  return took;
}

AnswerReader::AnswerReader(bool headRequest) : headParser_(headRequest), buf_(std::move(spareBuffer())) {
  buf_.clear();
  if (buf_.capacity() < kFirstRead) buf_.reserve(kFirstRead);
}

AnswerReader::~AnswerReader() {
  if (buf_.capacity() > 2 * kPiece) return;  // grown by a large head: let it go
  buf_.clear();
  spareBuffer() = std::move(buf_);
}

asio::mutable_buffer AnswerReader::room() {
  // The free room, or a piece more; a body that goes on reads in pieces.
  if (stage_ != Stage::Head && buf_.capacity() < kPiece) buf_.reserve(kPiece);
  std::size_t free = buf_.capacity() > buf_.size() ? buf_.capacity() - buf_.size() : kPiece;
  return buf_.prepare(free);
}

util::Result<void> AnswerReader::arrived(const boost::system::error_code& ec, std::size_t n) {
  buf_.commit(n);
  if (!ec) return {};
  if (stage_ == Stage::Head) return util::Error("read answer head: " + util::errorText(ec), ec);
  if (!util::isEndOfStream(ec)) return util::Error(util::errorText(ec), ec);
  closed_ = true;  // what arrived before the end may still complete the body
  return {};
}

util::Result<TargetHead*> AnswerReader::head() {
  while (stage_ == Stage::Head && buf_.size() > 0) {
    auto data = buf_.data();
    auto took = headParser_.parse({static_cast<const char*>(data.data()), data.size()});
    if (!took) return util::Error("malformed answer from the target: " + took.error().Message);
    if (*took == 0) {
      if (buf_.size() > kAnswerHeadLimit) return util::Error("malformed answer from the target: head too large");
      break;
    }
    buf_.consume(*took);
    TargetHead& head = headParser_.head();
    if (head.Status / 100 == 1 && head.Status != 101) {
      headParser_.reset();  // interim: the answer follows
      continue;
    }
    body_ = head.Body;
    stage_ = Stage::Body;
    switch (body_) {
      case AnswerBody::None:
        stage_ = Stage::Done;
        break;
      case AnswerBody::Length:
        left_ = head.Length;
        if (left_ == 0) stage_ = Stage::Done;
        break;
      case AnswerBody::Chunked: {
        static constexpr std::string_view kFraming = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        chunks_ = std::make_unique<ChunkParser>();
        chunks_->header_limit(std::uint32_t(kAnswerHeadLimit));
        chunks_->body_limit(boost::none);
        boost::system::error_code ec;
        chunks_->put(asio::buffer(kFraming.data(), kFraming.size()), ec);
        if (ec || !chunks_->is_header_done()) return util::Error("internal error: chunk parser: " + ec.message());
        break;
      }
      case AnswerBody::UntilClose:
        break;
    }
    return &head;
  }
  return static_cast<TargetHead*>(nullptr);
}

util::Result<std::optional<std::string_view>> AnswerReader::piece() {
  using Piece = std::optional<std::string_view>;
  for (;;) {
    if (stage_ == Stage::Done) return Piece(std::string_view());
    auto data = buf_.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    switch (body_) {
      case AnswerBody::None:
        stage_ = Stage::Done;
        continue;
      case AnswerBody::Length: {
        if (bytes.empty()) {
          if (closed_) return util::Error("unexpected EOF");
          return Piece();
        }
        // The piece stays readable until the buffer is next written to.
        std::string_view piece = bytes.substr(0, std::size_t(std::min<std::uint64_t>(bytes.size(), left_)));
        buf_.consume(piece.size());
        left_ -= piece.size();
        if (left_ == 0) stage_ = Stage::Done;
        return Piece(piece);
      }
      case AnswerBody::UntilClose:
        if (bytes.empty()) {
          if (!closed_) return Piece();
          stage_ = Stage::Done;
          continue;
        }
        buf_.consume(bytes.size());
        return Piece(bytes);
      case AnswerBody::Chunked: {
        if (chunks_->is_done()) {
          stage_ = Stage::Done;
          continue;
        }
        if (!bytes.empty()) {
          boost::system::error_code ec;
          chunks_->Piece = {};
          std::size_t n = chunks_->put(buf_.data(), ec);
          buf_.consume(n);
          if (!chunks_->Piece.empty()) return Piece(chunks_->Piece);
          if (!ec) continue;
          if (ec != http::error::need_more) return util::Error(ec.message(), ec);
          // A chunk line or trailer section past the bound would grow the buffer for ever.
          if (buf_.size() > kAnswerHeadLimit) return util::Error("chunk lines or trailers too large");
        }
        if (closed_) return util::Error("unexpected EOF");
        return Piece();
      }
    }
  }
}

std::optional<std::uint64_t> AnswerReader::unreadRest() const {
  if (stage_ != Stage::Body || body_ != AnswerBody::Length || buf_.size() > 0 || closed_) return std::nullopt;
  return left_;
}

}  // namespace tarnwell::proxy
