#include "proxy/proxy.h"

#include "proxy/forward/upstream.h"
#include "proxy/handler.h"
#include "proxy/server/http1_session.h"
#include "proxy/server/listener.h"
#include "proxy/server/tls.h"
#include "util/cert.h"
#include "util/log.h"

namespace tarnwell::proxy {

bool startHttpListener() {
  return startListener(80, [handler = proxyHandler()](asio::ip::tcp::socket socket) {
    return serveHttp1(std::move(socket), handler);
  });
}

bool startHttpsListener(const std::string& certPath, const std::string& keyPath) {
  auto pair = util::loadCertPair(certPath, keyPath);
  if (!pair) {
    util::logf("[Proxy] HTTPS 证书加载失败: %s", pair.error().message().c_str());
    return false;
  }
  auto made = makeServerContext(*pair);
  if (!made) {
    util::logf("[Proxy] HTTPS 证书加载失败: %s", made.error().message().c_str());
    return false;
  }
  // Loaded now, not by the first request that needs them.
  const bool trusted = loadDirectTrust();
  // Every connection on every worker uses it until the process ends.
  auto* ctx = new asio::ssl::context(std::move(*made));
  bool listening = startListener(443, [ctx, handler = proxyHandler()](asio::ip::tcp::socket socket) {
    return serveTlsConnection(std::move(socket), *ctx, handler);
  });
  // Only this listener's clients make https DIRECT targets, so this is said
  // only once it runs.
  if (listening && !trusted)
    util::logLine("[Proxy] 警告: 未找到受信任的 CA 证书, DIRECT 模式的 HTTPS 转发将失败, 请安装 CA 证书包 (OpenWrt: ca-bundle)");
  return listening;
}

}  // namespace tarnwell::proxy
