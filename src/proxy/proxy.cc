#include "proxy/proxy.h"

#include "proxy/handler.h"
#include "proxy/server/http1_session.h"
#include "proxy/server/listener.h"

namespace tarnwell::proxy {

bool startHttpListener() {
  return startListener(80, [handler = proxyHandler()](asio::ip::tcp::socket socket) {
    return serveHttp1(std::move(socket), handler);
  });
}

}  // namespace tarnwell::proxy
