#include "proxy/handler.h"

#include "proxy/direct/direct.h"
#include "proxy/forward/forward.h"
#include "proxy/match_rule.h"
#include "proxy/routes.h"
#include "util/log.h"

#include <optional>

namespace tarnwell::proxy {
namespace {

// DIRECT in a coroutine of its own: the target it builds lives in this
// frame, not in the frame of every request.
asio::awaitable<void> forwardDirect(const Request& req, BodySource& body, ResponseSink& sink, std::string host) {
  std::optional<Target> found = co_await handleDirect(req, sink, std::move(host));
  if (!found) co_return;
  const util::Result<Target> target(std::move(*found));
  co_await forwardRequest(req, body, sink, target);
}

}  // namespace

asio::awaitable<void> handleRequest(const Request& req, BodySource& body, ResponseSink& sink) {
  // One routing table for the whole request: a re-read file published
  // meanwhile reaches the next request, not this one. Its targets are
  // forwarded from where they are, never copied.
  const std::shared_ptr<const Routes> routes = currentRoutes();
  std::string_view host = normalizeHost(req.HostValue);
  const Route* route = routes->match(host, dnssync::currentApiDomains());
  if (!route) {
    co_await forwardDirect(req, body, sink, std::string(host));
    co_return;
  }
  const RoutedTarget& target = route->forClient(req.Tls);
  if (target.Logged) {
    // One line per forwarded request: built in this thread's buffer, which
    // logLine has written out before it returns.
    thread_local std::string line;
    line.clear();
    line.append("[Proxy] 规则匹配 ").append(host).append(" → ").append(*target.Logged).append(" (客户端");
    line.append(req.Tls ? "HTTPS)" : "HTTP)");
    util::logLine(line);
    if (line.capacity() > 16 * 1024) std::string().swap(line);
  }
  co_await forwardRequest(req, body, sink, target.Value);
}

Handler proxyHandler() {
  // The routing table is made here, as a listener starts, rather than by its
  // first request; no thread's copy of it is taken here, so none outlives a
  // newer configuration.
  followConfigRoutes();
  return handleRequest;
}

}  // namespace tarnwell::proxy
