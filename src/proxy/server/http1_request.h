// An HTTP/1 request as it arrives: the parser that fills a Request and
// counts what is not body against one budget, and the admission of a parsed
// head (what is refused with 400, 431 or 501 before any handler sees it).
#pragma once

#include "proxy/exchange.h"

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::proxy {

// Everything of one request that is not body (request line, fields,
// chunk-size lines with their extensions, trailers) shares this budget: it
// bounds what a connection buffers whatever the client sends. A million
// bytes, as much as the largest heads real clients send.
constexpr std::uint64_t kRequestFramingBudget = 1 << 20;

// What the parser saw of the head besides the Request it fills.
struct HeadFacts {
  int HostFields = 0;
  int TransferEncodingFields = 0;
  bool ChunkedOnly = false;  // the one Transfer-Encoding field holds just "chunked"
  bool ContentLength = false;
  bool ExpectContinue = false;
};

// The head into a Request (Host apart, in HostValue), fields after the head
// (trailers) into their own list, body bytes straight into the reader's
// buffer.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& req, HeaderFields& trailers);

  HeadFacts Facts;

  // Feeds bytes; returns how many were used. Past the framing budget the
  // error is header_limit for a head, bad_chunk for a body's framing.
  std::size_t feed(boost::asio::const_buffer bytes, boost::system::error_code& ec);
  // Whether bytes still unparsed (a line or section not yet complete) would
  // take this request past its framing budget: if so, nothing more should be
  // read for it.
  bool overBudget(std::size_t pending) const { return framing() + pending > kRequestFramingBudget; }

  // Body bytes go here until it is full.
  void setDestination(boost::asio::mutable_buffer buf) {
    dest_ = static_cast<char*>(buf.data());
    destLeft_ = buf.size();
    copied_ = 0;
  }
  std::size_t copied() const { return copied_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  std::uint64_t framing() const { return consumed_ - body_; }

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}
  std::size_t take(string_view body, error_code& ec);

  Request& req_;
  HeaderFields& trailers_;
  char* dest_ = nullptr;
  std::size_t destLeft_ = 0;
  std::size_t copied_ = 0;
  std::uint64_t consumed_ = 0;  // every byte the parser used
  std::uint64_t body_ = 0;      // of them, body bytes
};

// Why a request does not reach the handler, and what the client is told.
struct Refusal {
  int Status = 400;         // 400, 431 or 501
  std::string_view Reason;  // after the status text in the answer body; may be empty
};
// The refusal for a head the parser could not take.
Refusal refusalForParseError(const boost::system::error_code& ec);
// The whole answer to a refused request; the connection closes after it.
std::string refusalAnswer(const Refusal& r);

// A parsed head admitted, possibly with the Host value and origin-form
// target that an absolute-form (or CONNECT) target gives.
struct Admission {
  std::optional<Refusal> Refused;
  std::optional<std::string> HostValue;
  std::optional<std::string> Target;
};
// The checks a parsed head must pass before any handler sees it.
Admission admitRequest(const Request& req, const HeadFacts& facts);

}  // namespace tarnwell::proxy
