// The handler the server fuzzers run for every request that gets through:
// it reads the body (or not) and answers in a way chosen by the request
// target, so the answer writer's paths are driven too.
#pragma once

#include "proxy/exchange.h"

#include <string>
#include <string_view>

namespace tarnwell::fuzz {

inline boost::asio::awaitable<void> stubHandler(const proxy::Request& req, proxy::BodySource& body,
                                                proxy::ResponseSink& sink) {
  namespace asio = boost::asio;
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
  if (!has("nolength")) fields.push_back({"Content-Length", std::to_string(text.size())});
  if (has("sse")) fields.push_back({"Content-Type", "text/event-stream"});
  sink.setHead(has("204") ? 204 : 200, std::move(fields));
  if (has("flush")) co_await sink.flush();
  if (!co_await sink.write(asio::buffer(text), has("flush"))) co_return;
  proxy::HeaderFields trailers;
  if (has("trailer")) trailers = body.trailers();
  co_await sink.finish(std::move(trailers));
}

}  // namespace tarnwell::fuzz
