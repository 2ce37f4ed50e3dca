// The upgrade relay: after a 101 answer, the client's connection is taken
// over and bytes flow both ways between it and the target until either
// side ends.
#pragma once

#include "proxy/exchange.h"
#include "proxy/forward/upstream.h"
#include "util/result.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <string>
#include <string_view>

namespace tarnwell::proxy {

// `upstreamBuffer` holds the bytes the target sent after its 101 head, and
// serves as the buffer of the target-to-client direction. An error means
// nothing reached the client (the caller answers 502); once the connection
// is taken over it returns when the tunnel has ended and both sides are
// closed, and sets `takenOver`.
asio::awaitable<util::Result<void>> relayUpgrade(UpstreamConn& upstream, boost::beast::flat_buffer& upstreamBuffer,
                                                 ResponseSink& sink, std::string requested, std::string reason,
                                                 HeaderFields fields, bool& takenOver);

}  // namespace tarnwell::proxy
