#include "proxy/forward/tunnel.h"

#include "proxy/forward/rewrite.h"
#include "util/text.h"
#include "util/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace tarnwell::proxy {
namespace {

constexpr std::size_t kPiece = 32 * 1024;
using util::kAwait;

asio::awaitable<void> copyClientToTarget(ClientStream& client, UpstreamConn& upstream, std::string leftover) {
  if (!leftover.empty()) {
    auto [ec, n] = co_await upstream.asyncWriteAll(asio::buffer(leftover), kAwait);
    if (ec) co_return;
  }
  leftover = std::string();
  auto buf = std::make_unique<char[]>(kPiece);
  for (;;) {
    auto r = co_await client.readSome(asio::buffer(buf.get(), kPiece));
    if (!r || *r == 0) co_return;
    auto [ec, n] = co_await upstream.asyncWriteAll(asio::buffer(buf.get(), *r), kAwait);
    if (ec) co_return;
  }
}

asio::awaitable<void> copyTargetToClient(UpstreamConn& upstream, ClientStream& client, boost::beast::flat_buffer& buf) {
  for (;;) {
    auto [ec, n] = co_await upstream.asyncReadSome(buf.prepare(kPiece), kAwait);
    if (ec) co_return;
    buf.commit(n);
    auto r = co_await client.writeAll(buf.data());
    if (!r) co_return;
    buf.consume(n);
  }
}

}  // namespace

asio::awaitable<util::Result<void>> relayUpgrade(UpstreamConn& upstream, boost::beast::flat_buffer& upstreamBuffer,
                                                 ResponseSink& sink, std::string requested, std::string reason,
                                                 HeaderFields fields, bool& takenOver) {
  using namespace asio::experimental::awaitable_operators;
  std::string_view got = firstValue(fields, "Upgrade").value_or(std::string_view());
  // The requested protocol is printable already, so equality covers the
  // answer's too.
  if (!util::iequals(got, requested)) {
    co_return util::Error("backend tried to switch protocol " + util::quote(got) + " when " + util::quote(requested) +
                          " was requested");
  }
  if (!sink.canTakeOver()) {
    co_return util::Error("can't switch protocols: the client connection cannot be taken over");
  }
  auto taken = sink.takeOver();
  if (!taken) co_return util::Error("can't switch protocols: " + taken.error().Message);
  takenOver = true;
  std::unique_ptr<ClientStream> client = std::move(taken->Stream);

  // The 101 head goes out whole, with every header the target sent, and the
  // bytes the target already sent after it.
  std::string head;
  head.reserve(256 + upstreamBuffer.size());
  head.append("HTTP/1.1 101 ").append(reason.empty() ? std::string_view("Switching Protocols") : reason).append("\r\n");
  for (const auto& f : fields) head.append(f.Name).append(": ").append(f.Value).append("\r\n");
  head.append("\r\n");
  auto early = upstreamBuffer.data();
  head.append(static_cast<const char*>(early.data()), early.size());
  upstreamBuffer.consume(upstreamBuffer.size());
  auto wrote = co_await client->writeAll(asio::buffer(head));
  head = std::string();
  if (wrote) {
    co_await (copyClientToTarget(*client, upstream, std::move(taken->Leftover)) ||
              copyTargetToClient(upstream, *client, upstreamBuffer));
  }
  client->close();
  upstream.close();
  co_return util::Result<void>();
}

}  // namespace tarnwell::proxy
