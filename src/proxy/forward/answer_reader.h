// The target's answer as it arrives on the upstream connection: its head,
// parsed here, then its body in pieces. The head parser is this system's
// own because the devices targets run on send heads a strict parser refuses
// (no reason phrase, a length beside chunked framing); the body's framing
// (chunks, trailers, a declared length) is then left to Beast's parser.
#pragma once

#include "proxy/exchange.h"
#include "util/result.h"

#include <boost/asio/buffer.hpp>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::proxy {

// How the answer's body is delimited.
enum class AnswerBody {
  None,        // HEAD, 1xx, 204, 304
  Length,      // Content-Length
  Chunked,     // chunked, the final transfer coding (a Content-Length beside it is ignored)
  UntilClose,  // neither: the target's close ends it
};

struct TargetHead {
  int Status = 0;
  std::string Reason;
  HeaderFields Fields;  // as the target sent them, folded lines joined
  AnswerBody Body = AnswerBody::None;
  std::uint64_t Length = 0;  // for Length
};

// Heads (and chunk lines with trailers) larger than this are refused: room
// for the most cookie-laden heads, and a bound on what a target can make
// this process hold.
constexpr std::size_t kAnswerHeadLimit = 1024 * 1024;

// Parses an answer head as its bytes arrive. Each call takes the lines
// completed since the last one and keeps what they gave, so a head costs
// time in proportion to its size however thinly it is spread over arrivals
// (parsing it again from its start on each arrival would cost the square).
// Accepted beyond the strict grammar, as nothing can be misread by them: a
// status line without a reason phrase, lines ending in a bare LF, a length
// beside chunked framing, folded field lines (joined with a blank).
class AnswerHeadParser {
 public:
  explicit AnswerHeadParser(bool headRequest) : headRequest_(headRequest) {}

  // `bytes` holds everything that has arrived of this head so far: each
  // call's bytes start with the last call's. Returns the count of bytes the
  // head takes once it is complete (the head is then in head()), 0 while it
  // is not, or why it is malformed, at the first line that shows it.
  util::Result<std::size_t> parse(std::string_view bytes);
  TargetHead& head() { return head_; }
  // Ready for the next head, as after an interim answer.
  void reset() { *this = AnswerHeadParser(headRequest_); }

 private:
  std::optional<std::string_view> nextLine(std::string_view bytes);
  util::Result<void> takeStatusLine(std::string_view line);
  util::Result<void> takeFieldLine(std::string_view line);

  bool headRequest_;
  std::size_t lineAt_ = 0;    // where the first line not yet taken starts
  std::size_t searched_ = 0;  // no line end lies between lineAt_ and here
  bool statusTaken_ = false;
  TargetHead head_;
};

// The head at the start of `bytes`, all of which has arrived: the count of
// bytes it takes, 0 while it is not complete, or why it is malformed.
util::Result<std::size_t> parseAnswerHead(std::string_view bytes, bool headRequest, TargetHead& out);

// Parses what the target sends as it arrives. It never waits itself: the
// caller reads from the target into room() and reports with arrived(), so a
// small answer costs no coroutine of its own.
class AnswerReader {
 public:
  explicit AnswerReader(bool headRequest);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Where the next read from the target goes.
  asio::mutable_buffer room();
  // `n` bytes arrived in room(), and the read ended with `ec`. The end of
  // the stream is no failure where it ends a body that the close delimits.
  util::Result<void> arrived(const boost::system::error_code& ec, std::size_t n);

  // The head, past interim 1xx answers (but 101, which ends the answer),
  // once what arrived holds it; null while more must arrive. It lives in the
  // reader, which does not touch it again.
  util::Result<TargetHead*> head();
  // The next piece of the body, a view valid until room() is next called;
  // nothing while more must arrive; an empty view at the body's end.
  util::Result<std::optional<std::string_view>> piece();
  // Trailer fields, complete once the body has ended; taken away.
  HeaderFields takeTrailers() { return chunks_ ? std::move(chunks_->Trailers) : HeaderFields(); }
  // The rest of a body of declared length when none of it has arrived yet;
  // nothing otherwise.
  std::optional<std::uint64_t> unreadRest() const;
  // Bytes that arrived past the head (an upgrade tunnel starts with them).
  boost::beast::flat_buffer& buffer() { return buf_; }

 private:
  // Beast's parser for a chunked body alone, fed a head of this system's
  // making that states only that framing.
  class ChunkParser final : public boost::beast::http::basic_parser<false> {
   public:
    HeaderFields Trailers;
    std::string_view Piece;

   private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
      if (is_header_done()) Trailers.add({name.data(), name.size()}, {value.data(), value.size()});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
      Piece = {body.data(), body.size()};
      return body.size();
    }
    void on_finish_impl(error_code&) override {}
  };

  enum class Stage { Head, Body, Done };

  AnswerHeadParser headParser_;
  Stage stage_ = Stage::Head;
  AnswerBody body_ = AnswerBody::None;
  std::uint64_t left_ = 0;  // of a declared length
  bool closed_ = false;     // the target's stream has ended
  boost::beast::flat_buffer buf_;
  // Made for a chunked body only: most answers declare their length, and
  // the reader lives in the relaying coroutine's frame.
  std::unique_ptr<ChunkParser> chunks_;
};

}  // namespace tarnwell::proxy
