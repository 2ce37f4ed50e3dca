// The body pump that never touches the bytes: a long plain body of declared
// length moves from the target's socket through a pipe into the client's
// connection (splice(2)).
#pragma once

#include "proxy/exchange.h"
#include "util/result.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace tarnwell::proxy {

// How a body pump ended.
struct PumpEnd {
  enum class Kind {
    Done,          // every byte went to the client
    TargetFailed,  // reading the target failed (Why says how)
    ClientFailed,  // the client's connection failed
  };
  Kind What = Kind::Done;
  util::Error Why;
};

// Moves `length` bytes from `target` to `client`. The target socket stays
// open; nothing is buffered in this process beyond the pipe's one piece.
asio::awaitable<PumpEnd> spliceBody(asio::ip::tcp::socket& target, BodyPipe& client, std::uint64_t length);

}  // namespace tarnwell::proxy
