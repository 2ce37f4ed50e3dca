#include "proxy/server/http1_request.h"

#include "util/text.h"

#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <cstring>

namespace tarnwell::proxy {
namespace {

namespace http = boost::beast::http;

bool isHostByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr;
}

bool validHost(std::string_view h) {
  for (char c : h) {
    if (!isHostByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

RequestParser::RequestParser(Request& req, HeaderFields& trailers) : req_(req), trailers_(trailers) {
  header_limit(std::uint32_t(kRequestFramingBudget));
  body_limit(boost::none);
}

std::size_t RequestParser::feed(boost::asio::const_buffer bytes, error_code& ec) {
  std::size_t used = put(bytes, ec);
  consumed_ += used;
  bool waiting = ec == http::error::need_more;
  if ((waiting && overBudget(bytes.size() - used)) || framing() > kRequestFramingBudget) {
    ec = http::error::header_limit;
  }
  return used;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) {
  req_.Method.assign(method.data(), method.size());
  req_.Target.assign(target.data(), target.size());
  req_.Version = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(http::field f, string_view name, string_view value, error_code&) {
  std::string_view n(name.data(), name.size()), v(value.data(), value.size());
  if (is_header_done()) {
    trailers_.add(n, v);
    return;
  }
  switch (f) {
    case http::field::host:
      ++Facts.HostFields;
      req_.HostValue.assign(v);
      return;
    case http::field::expect:
      Facts.ExpectContinue = Facts.ExpectContinue || util::listsToken(v, "100-continue");
      break;
    case http::field::content_length:
      Facts.ContentLength = true;
      break;
    case http::field::transfer_encoding:
      // Only one field with the one coding frames a body the way both this
      // server and the target read it; anything else could be read as the
      // start of a next request by one of them.
      Facts.ChunkedOnly = ++Facts.TransferEncodingFields == 1 && util::iequals(util::trimOws(v), "chunked");
      break;
    default:
      break;
  }
  req_.Fields.add(n, v);
}

std::size_t RequestParser::take(string_view body, error_code& ec) {
  std::size_t n = std::min(body.size(), destLeft_);
  if (n > 0) std::memcpy(dest_ + copied_, body.data(), n);
  copied_ += n;
  destLeft_ -= n;
  body_ += n;
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

Refusal refusalForParseError(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return {431, ""};
  return {400, ""};
}

std::string refusalAnswer(const Refusal& r) {
  std::string_view text = r.Status == 431   ? "431 Request Header Fields Too Large"
                          : r.Status == 501 ? "501 Not Implemented"
                                            : "400 Bad Request";
  std::string answer = "HTTP/1.1 ";
  answer.append(text).append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n").append(text);
  if (!r.Reason.empty()) answer.append(": ").append(r.Reason);
  return answer;
}

Admission admitRequest(const Request& req, const HeadFacts& facts) {
  Admission a;
  auto refuse = [&](int status, std::string_view reason) {
    a.Refused = Refusal{status, reason};
    return a;
  };
  bool connect = req.Method == "CONNECT";
  if (req.Version >= 11 && facts.HostFields == 0 && !connect) return refuse(400, "missing required Host header");
  if (facts.HostFields > 1) return refuse(400, "too many Host headers");
  if (!validHost(req.HostValue)) return refuse(400, "malformed Host header");
  if (facts.TransferEncodingFields > 0 && facts.ContentLength) return refuse(400, "");
  if (facts.TransferEncodingFields > 0 && !facts.ChunkedOnly) return refuse(501, "unsupported transfer encoding");

  std::string_view target = req.Target;
  if (target.empty() || target.front() == '/' || target == "*") return a;
  if (connect) {
    a.HostValue = std::string(target);
    return a;
  }
  // Absolute form: its authority is the Host value, the rest the target.
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url || !url->has_authority() || (!url->encoded_path().empty() && url->encoded_path().front() != '/')) {
    return refuse(400, "");
  }
  std::string authority(url->encoded_host_and_port());
  if (!validHost(authority)) return refuse(400, "malformed Host header");
  std::string path(url->encoded_path());
  if (path.empty()) path = "/";
  if (url->has_query()) path.append("?").append(url->encoded_query());
  a.HostValue = std::move(authority);
  a.Target = std::move(path);
  return a;
}

}  // namespace tarnwell::proxy
