// The handler the server fuzzers run for every request that gets through:
// it reads the body (or not) and answers in a way chosen by the request
// target, so the answer writer's paths are driven too.
#pragma once

#include "fuzz_support.h"
#include "proxy/exchange.h"
#include "util/text.h"

#include <string>
#include <string_view>

namespace tarnwell::fuzz {

// What a server must refuse before any handler sees it: a coding list that
// applies chunked more than once (RFC 9112 6.1; the body's end is then a
// matter of opinion between this server and the target), and
// Transfer-Encoding in HTTP/2 (RFC 9113 8.2.2).
inline void checkFraming(const proxy::Request& req) {
  int chunked = 0;
  bool transferEncoding = false;
  for (const auto& f : req.Fields) {
    if (!util::iequals(f.Name, "Transfer-Encoding")) continue;
    transferEncoding = true;
    std::string_view v = f.Value;
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (util::iequals(item, "chunked")) ++chunked;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (chunked > 1 || (req.Version == 20 && transferEncoding)) {
    report("==fuzz== the handler got a request framed \"Transfer-Encoding: %s\" over HTTP/%s\n",
           chunked > 1 ? "chunked more than once" : "...", req.Version == 20 ? "2" : "1.1");
    std::abort();
  }
}

inline boost::asio::awaitable<void> stubHandler(const proxy::Request& req, proxy::BodySource& body,
                                                proxy::ResponseSink& sink) {
  namespace asio = boost::asio;
  checkFraming(req);
  std::string_view t = req.Target;
  auto has = [&](std::string_view w) { return t.find(w) != std::string_view::npos; };
  std::size_t got = 0;
  if (!has("noread")) {
    char buf[4096];
    for (int i = 0; i < 100000; ++i) {
      auto n = co_await body.read(asio::buffer(buf));
      if (!n || *n == 0) break;
      got += *n;
    }
  }
  if (has("cut")) {
    sink.cut();
    co_return;
  }
  std::string text = "seen " + std::to_string(got) + " bytes of " + req.Method + "\n";
  proxy::HeaderFields fields;
  if (!has("nolength")) fields.add("Content-Length", std::to_string(text.size()));
  if (has("sse")) fields.add("Content-Type", "text/event-stream");
  sink.setHead(has("204") ? 204 : 200, std::move(fields));
  if (has("flush")) co_await sink.flush();
  if (!co_await sink.write(asio::buffer(text), has("flush"))) co_return;
  proxy::HeaderFields trailers;
  if (has("trailer")) trailers = body.trailers();
  co_await sink.finish(std::move(trailers));
}

}  // namespace tarnwell::fuzz
