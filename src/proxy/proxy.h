// The proxy's listeners as start-up starts them.
#pragma once

#include <string>

namespace tarnwell::proxy {

// Plain HTTP on port 80 with the request handler. False when the port could
// not be opened (already logged).
bool startHttpListener();

// HTTPS with HTTP/2 or HTTP/1.1 on port 443, serving the pair loaded once
// from `certPath` and `keyPath`. False, with one "[Proxy]" line saying why,
// when the pair does not load or the port cannot be opened.
// It loads DIRECT's trusted authorities (loadDirectTrust) before it listens,
// as only its clients make https DIRECT targets, and says once it listens
// when none was found.
bool startHttpsListener(const std::string& certPath, const std::string& keyPath);

}  // namespace tarnwell::proxy
