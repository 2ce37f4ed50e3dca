#include "proxy/handler.h"

#include "proxy/direct/direct.h"
#include "proxy/forward/forward.h"
#include "proxy/match_rule.h"
#include "proxy/rule_target.h"
#include "util/log.h"

#include <optional>

namespace tarnwell::proxy {

asio::awaitable<void> handleRequest(const Request& req, BodySource& body, ResponseSink& sink) {
  std::string_view host = normalizeHost(req.HostValue);
  std::string target = matchRule(host);
  if (target.empty()) {
    std::optional<std::string> direct = co_await handleDirect(req, sink, std::string(host));
    if (!direct) co_return;
    co_await forwardRequest(req, body, sink, std::move(*direct));
    co_return;
  }

  auto rule = ruleTarget(target, req.Tls);
  if (!rule) {
    util::logf("http: proxy error: %s", rule.error().Message.c_str());
    sink.setHead(502, {});
    co_await sink.finish({});
    co_return;
  }
  util::logf("[Proxy] 规则匹配 %.*s → %s (客户端%s)", int(host.size()), host.data(), rule->Logged.c_str(),
             req.Tls ? "HTTPS" : "HTTP");
  co_await forwardRequest(req, body, sink, std::move(rule->Target));
}

Handler proxyHandler() { return handleRequest; }

}  // namespace tarnwell::proxy
