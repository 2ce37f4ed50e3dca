#include "proxy/handler.h"

#include "proxy/direct/direct.h"
#include "proxy/forward/forward.h"
#include "proxy/match_rule.h"
#include "proxy/rule_target.h"
#include "util/log.h"

#include <optional>

namespace tarnwell::proxy {

asio::awaitable<void> handleRequest(const Request& req, BodySource& body, ResponseSink& sink) {
  // One configuration for the whole request: a re-read file published
  // meanwhile reaches the next request, not this one.
  const std::shared_ptr<const config::Config> config = config::cfgSnapshot();
  std::string_view host = normalizeHost(req.HostValue);
  std::string target = matchRule(host, *config);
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
  // One line per forwarded request: built in this thread's buffer, which
  // logLine has written out before it returns.
  thread_local std::string line;
  line.clear();
  line.append("[Proxy] 规则匹配 ").append(host).append(" → ").append(rule->Logged).append(" (客户端");
  line.append(req.Tls ? "HTTPS)" : "HTTP)");
  util::logLine(line);
  if (line.capacity() > 16 * 1024) std::string().swap(line);
  co_await forwardRequest(req, body, sink, std::move(rule->Target));
}

Handler proxyHandler() { return handleRequest; }

}  // namespace tarnwell::proxy
