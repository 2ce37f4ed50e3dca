#include "proxy/direct/direct.h"

#include "util/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwell::proxy {
namespace {

constexpr std::string_view failedBody = "503 DNS lookup failed\n";

HeaderFields failedHead() {
  HeaderFields f;
  f.add("Content-Type", "text/plain; charset=utf-8");
  f.add("X-Content-Type-Options", "nosniff");
  return f;
}

// The results are named: in a coroutine that declares no variable, g++ 12
// lays the frame out wrongly for an await inside a condition, so
// `if (!co_await sink.write(…)) co_return;` alone here would crash (see
// tests/unit/util/coroutine_temporaries_test.cc).
asio::awaitable<void> answer503(ResponseSink& sink) {
  sink.setHead(503, failedHead());
  auto written = co_await sink.write(asio::buffer(failedBody.data(), failedBody.size()), false);
  // A client that has gone cannot be told; nothing else depends on it.
  if (!written) co_return;
  auto finished = co_await sink.finish(HeaderFields());
  (void)finished;
}

}  // namespace

std::optional<Target> directTarget(std::string_view addr, bool tls, std::string_view host) {
  if (addr.find('%') != std::string_view::npos) return std::nullopt;
  Target t;
  t.Tls = tls;
  t.Host.assign(addr);
  t.Port = tls ? 443 : 80;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(t.Host, ec);
  if (!ec) t.Address = a;
  t.Authority = authorityOf(t.Host, t.Port);
  if (!tls) return t;
  // The name the client asked for, as the origin's certificate names it:
  // without the trailing dot of a fully qualified name.
  std::string_view name = host;
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  t.PeerName.assign(name);
  asio::ip::make_address(t.PeerName, ec);
  t.Check = ec ? PeerCheck::Name : PeerCheck::Address;
  return t;
}

std::string directTargetText(const Target& target) {
  return (target.Tls ? "https://" : "http://") + target.Authority;
}

asio::awaitable<std::optional<Target>> handleDirect(const Request& req, ResponseSink& sink, std::string host) {
  // A named local: g++ 12 destroys a member of a braced aggregate temporary
  // inside an await twice (`ResolverSettings{}` as the argument).
  ResolverSettings settings;
  auto target = co_await handleDirect(req, sink, std::move(host), std::move(settings));
  co_return target;
}

asio::awaitable<std::optional<Target>> handleDirect(const Request& req, ResponseSink& sink, std::string host,
                                                    ResolverSettings settings) {
  const int hl = static_cast<int>(host.size());
  util::logf("[Proxy] DIRECT 模式: %.*s (TLS=%s)", hl, host.data(), req.Tls ? "true" : "false");

  // Spawned apart, with no cancellation slot: a client that goes away does
  // not cut the lookup short.
  auto ex = co_await asio::this_coro::executor;
  auto lookup = lookupHost(host, std::move(settings));
  LookupResult r = co_await asio::co_spawn(ex, std::move(lookup),
                                           asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));

  if (r.Err || r.Addrs.empty()) {
    co_await answer503(sink);
    const std::string why = r.Err ? r.Err->Message : "<nil>";
    util::logf("[Proxy] ❌ DNS 查询失败: %.*s → %s", hl, host.data(), why.c_str());
    co_return std::nullopt;
  }
  const std::string& realIP = r.Addrs.front();
  auto target = directTarget(realIP, req.Tls, host);
  if (!target) {
    co_await answer503(sink);
    util::logf("[Proxy] ❌ DIRECT %.*s → %s: 带区域标识的 IPv6 地址无法转发", hl, host.data(), realIP.c_str());
    co_return std::nullopt;
  }
  util::logf("[Proxy] ✅ DIRECT %.*s → %s", hl, host.data(), directTargetText(*target).c_str());
  co_return target;
}

}  // namespace tarnwell::proxy
