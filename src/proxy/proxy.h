// The proxy's listeners as start-up starts them.
#pragma once

namespace tarnwell::proxy {

// Plain HTTP on port 80 with the request handler. False when the port could
// not be opened (already logged).
bool startHttpListener();

}  // namespace tarnwell::proxy
