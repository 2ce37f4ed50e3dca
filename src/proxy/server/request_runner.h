// What both front ends do with every request they have admitted, written
// once: the server's own answer to OPTIONS *, the handler run with any
// failure of its own caught, a HEAD answer kept to its head, an answer the
// handler left open finished as it stands, and the warning about a
// semicolon in the query.
#pragma once

#include "proxy/exchange.h"

#include <string_view>

namespace tarnwell::proxy {

// Returns when the answer is complete, cut or handed over.
asio::awaitable<void> runRequest(const Request& req, BodySource& body, ResponseSink& sink, const Handler& handler);

// OPTIONS * is the server's to answer, about itself.
bool answeredByServer(const Request& req);

// A query holding a semicolon is forwarded unchanged, but parsers no longer
// take ";" for a separator there: a warning says so, once per request.
// `target` is the request target as received (path and query).
void warnIfQueryHasSemicolon(std::string_view target);

}  // namespace tarnwell::proxy
