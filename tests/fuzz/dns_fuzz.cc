// A DNS reply through the decoder and through one query's acceptance
// checks. The fake server (loopback, same event loop) answers each query
// with the input, then with a well-formed "no such name", so every query
// ends at once whatever the input was.
#include "fuzz_support.h"
#include "proxy/direct/dns_client.h"
#include "proxy/direct/dns_message.h"

#include <boost/asio/ip/udp.hpp>

using namespace tarnwell;
using boost::asio::ip::udp;

namespace {

constexpr std::string_view kName = "host.example.";

// The query turned into a response with rcode 3 (same id and question).
std::vector<std::uint8_t> nameError(const std::uint8_t* query, std::size_t n) {
  std::vector<std::uint8_t> r(query, query + n);
  if (r.size() >= 4) {
    r[2] |= 0x80;
    r[3] = (r[3] & 0xf0) | 3;
  }
  return r;
}

boost::asio::awaitable<void> fakeServer(udp::socket& sock, std::vector<std::uint8_t> reply, bool patchId) {
  std::uint8_t buf[2048];
  for (int i = 0; i < 16; ++i) {
    udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(boost::asio::buffer(buf), from, fuzz::kTuple);
    if (ec) co_return;
    auto mine = reply;
    if (patchId && mine.size() >= 2 && n >= 2) {
      mine[0] = buf[0];
      mine[1] = buf[1];
    }
    co_await sock.async_send_to(boost::asio::buffer(mine), from, fuzz::kTuple);
    auto end = nameError(buf, n);
    co_await sock.async_send_to(boost::asio::buffer(end), from, fuzz::kTuple);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::span<const std::uint8_t> wire(data + 1, size - 1);

  // The decoder alone, and the checks a reply must pass.
  if (auto r = proxy::decodeDnsReply(wire)) {
    (void)r->hasAnswerOfType(proxy::dnsTypeAAAA);
    (void)r->answers(r->Id, kName, proxy::dnsTypeA);
    // Only A and AAAA records become addresses, each of its own family.
    for (const auto& a : r->Addresses) {
      if (a.Type == proxy::dnsTypeA ? !a.Address.is_v4() : a.Type != proxy::dnsTypeAAAA) std::abort();
    }
  }

  // One query that meets the input as its reply.
  boost::asio::io_context ctx;
  udp::socket server(ctx, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto conf = std::make_shared<proxy::ResolvConf>();
  conf->Servers = {"127.0.0.1:53"};
  conf->Attempts = 1 + (flags & 1);
  conf->Timeout = std::chrono::seconds(2);
  conf->UseTcp = (flags & 2) != 0;
  const std::uint16_t qtype = (flags & 4) ? proxy::dnsTypeAAAA : proxy::dnsTypeA;
  auto at = server.local_endpoint();
  proxy::DnsDial dial = [at](std::string network, std::string address, std::chrono::steady_clock::time_point deadline) {
    return proxy::dialDirectDNS(at, std::move(network), std::move(address), deadline);
  };
  boost::asio::co_spawn(ctx, fakeServer(server, std::vector<std::uint8_t>(wire.begin(), wire.end()), flags & 8),
                        fuzz::mustNotThrow("fake DNS server"));
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        auto result = co_await proxy::queryName(conf, std::string(kName), qtype, dial);
        // An answer is only ever taken with its addresses, and no error with it.
        if (result.Err && !result.Addrs.empty()) std::abort();
        server.close();
      },
      fuzz::mustNotThrow("queryName"));
  fuzz::runToEnd(ctx, std::chrono::seconds(10), "DNS query");
  return 0;
}
