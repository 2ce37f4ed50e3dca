/*
 * Resolves a name to its A and AAAA addresses by asking the configured DNS servers over connected
 * UDP sockets. A lookup runs queryBothTypes, then queryName for a record type, which walks the
 * server list and hands each try to exchange; that dials a fresh socket, sends the query and waits
 * in roundTrip for a matching reply. Failures travel back as values, and queryName decides which
 * of them end the search and which move on to the next server. The configuration is shared
 * read-only between the coroutines.
 */
#include "proxy/direct/dns_client.h"

#include "proxy/direct/dns_message.h"
#include "util/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace tarnwell::proxy {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
using util::kAwait;
constexpr auto dialTimeout = std::chrono::seconds(5);

// IPv6 is bracketed so the port stays distinguishable: ::1 with port 53 gives "[::1]:53".
std::string endpointText(const udp::endpoint& ep) {
  const auto a = ep.address();
  std::string s;
  if (a.is_v6()) s.append("[").append(a.to_string()).append("]");
  else s.append(a.to_string());
  return s.append(":").append(std::to_string(ep.port()));
}

// Codes of the system and generic categories are errno values and get the errno wording; other
// categories, such as Asio's own, supply their message themselves.
std::string reasonOf(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return util::errnoText(ec.value());
  return ec.message();
}

// Needs the socket still open. The error_code overloads keep a failed endpoint query from throwing
// while an error text is being built; that side shows as "?".
std::string connText(const udp::socket& s) {
  boost::system::error_code e1, e2;
  const auto local = s.local_endpoint(e1);
  const auto remote = s.remote_endpoint(e2);
  return "udp " + (e1 ? std::string("?") : endpointText(local)) + "->" +
         (e2 ? std::string("?") : endpointText(remote));
}

// One datagram out, and the first datagram back that answers it. The
// caller owns the socket and the bytes and awaits this directly.
asio::awaitable<util::Result<DnsReply>> roundTrip(udp::socket& sock, std::uint16_t id, const std::string& fqdn,
                                                  std::uint16_t qtype, const std::vector<std::uint8_t>& wire,
                                                  Clock::time_point deadline) {
  auto [wec, sent] = co_await sock.async_send(asio::buffer(wire), kAwait);
  if (wec) co_return util::Error("write " + connText(sock) + ": " + reasonOf(wec), wec);
  (void)sent;

  asio::steady_timer timer(sock.get_executor());
  // Set once, outside the loop, so stray datagrams cannot extend the wait.
  timer.expires_at(deadline);
  std::array<std::uint8_t, dnsUdpPayload> buf;
  for (;;) {
    // Whichever finishes first cancels the other; index 1 means the timer won.
    auto got = co_await (sock.async_receive(asio::buffer(buf), kAwait) || timer.async_wait(kAwait));
    if (got.index() == 1)
      co_return util::Error("read " + connText(sock) + ": i/o timeout", std::make_error_code(std::errc::timed_out));
    auto [rec, n] = std::get<0>(got);
    if (rec) co_return util::Error("read " + connText(sock) + ": " + reasonOf(rec), rec);
    // Anything that does not answer this query may be a forgery: wait on.
    auto reply = decodeDnsReply(std::span<const std::uint8_t>(buf.data(), n));
    if (!reply || !reply->answers(id, fqdn, qtype)) continue;
    co_return std::move(*reply);
  }
}

// One try: the query sent, and sent once more if the reply comes truncated.
asio::awaitable<util::Result<DnsReply>> exchange(std::shared_ptr<const ResolvConf> confPtr, DnsDial dial,
                                                 std::string server, std::string fqdn, std::uint16_t qtype) {
  // The by-value confPtr lives in the coroutine frame and keeps this reference valid across every
  // await.
  const ResolvConf& conf = *confPtr;
  const std::uint16_t id = randomDnsId();
  auto wire = encodeDnsQuery(fqdn, qtype, id);
  if (!wire) co_return wire.error();
  // The second send asks for a stream; the dial gives a datagram socket anyway.
  const char* networks[] = {"udp", "tcp"};
  const int sends = conf.UseTcp ? 1 : 2;
  for (int i = 0; i < sends; ++i) {
    // Each send gets a fresh deadline covering both dial and reply, so a truncated first answer
    // can stretch one try to nearly twice Timeout.
    const auto deadline = Clock::now() + conf.Timeout;
    std::string network = conf.UseTcp ? "tcp" : networks[i];
    auto dialing = dial(std::move(network), server, deadline);
    auto sock = co_await std::move(dialing);
    if (!sock) co_return sock.error();
    auto reply = co_await roundTrip(*sock, id, fqdn, qtype, *wire, deadline);
    boost::system::error_code ignored;
    // Closed before the reply is examined, so no path below leaves it open; roundTrip has already
    // put the endpoints into its error text.
    sock->close(ignored);
    if (!reply) co_return reply.error();
    // After the last permitted send a truncated reply leaves the loop and becomes the error below.
    if (reply->Tc) continue;
    co_return std::move(*reply);
  }
  co_return util::Error("no answer from DNS server");
}

}  // namespace

asio::awaitable<util::Result<udp::socket>> dialDirectDNS(udp::endpoint server, std::string /*network*/,
                                                         std::string /*address*/, Clock::time_point deadline) {
  const auto prefix = "dial udp " + endpointText(server) + ": ";
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(server.protocol(), ec);
  if (ec) co_return util::Error(prefix + "socket: " + reasonOf(ec), ec);
  asio::steady_timer timer(sock.get_executor());
  // The earlier limit wins: with 2 s left the connect gets 2 s, with 10 s left it gets 5 s.
  timer.expires_at(std::min(Clock::now() + dialTimeout, deadline));
  // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel delivers only
  // datagrams from that server.
  auto got = co_await (sock.async_connect(server, kAwait) || timer.async_wait(kAwait));
  if (got.index() == 1) co_return util::Error(prefix + "i/o timeout", std::make_error_code(std::errc::timed_out));
  auto [cec] = std::get<0>(got);
  if (cec) co_return util::Error(prefix + "connect: " + reasonOf(cec), cec);
  co_return std::move(sock);
}

asio::awaitable<DnsQueryResult> queryName(std::shared_ptr<const ResolvConf> conf, std::string fqdn,
                                          std::uint16_t qtype, DnsDial dial) {
  const auto& servers = conf->Servers;
  DnsQueryResult out;
  // No servers gives a result with neither error nor addresses.
  if (servers.empty()) co_return out;
  const std::uint32_t offset = conf->Rotate ? nextRotateOffset() : 0;
  // Two attempts over three servers make at most six tries; the error returned is that of the last
  // one.
  for (int pass = 0; pass < conf->Attempts; ++pass) {
    for (std::size_t j = 0; j < servers.size(); ++j) {
      // With three servers and offset 4 the order is 1, 2, 0.
      const std::string& server = servers[(offset + j) % servers.size()];
      auto reply = co_await exchange(conf, dial, server, fqdn, qtype);
      if (!reply) {
        out.Err = DnsQueryError{reply.error().Message, server};
        continue;
      }
      // Another server cannot know a name that does not exist.
      if (reply->Rcode == 3) {
        out.Err = DnsQueryError{"no such host", server};
        co_return out;
      }
      // Must precede the missing-type check below, which would otherwise end the search with "no
      // such host" although this server merely could not answer.
      if (reply->Rcode == 0 && reply->AnswerCount == 0 && !reply->Aa && !reply->Ra) {
        out.Err = DnsQueryError{"lame referral", server};
        continue;
      }
      if (reply->Rcode != 0) {
        out.Err = DnsQueryError{"server misbehaving", server};
        continue;
      }
      // A successful reply without the wanted type is final, so the remaining servers are not
      // asked.
      if (!reply->hasAnswerOfType(qtype)) {
        out.Err = DnsQueryError{"no such host", server};
        co_return out;
      }
      // Drops the error an earlier server may have left.
      out.Err.reset();
      for (const auto& a : reply->Addresses) out.Addrs.push_back(a.Address);
      co_return out;
    }
  }
  co_return out;
}

asio::awaitable<std::pair<DnsQueryResult, DnsQueryResult>> queryBothTypes(std::shared_ptr<const ResolvConf> conf,
                                                                          std::string fqdn, DnsDial dial) {
  if (conf->SingleRequest) {
    auto a = co_await queryName(conf, fqdn, dnsTypeA, dial);
    auto aaaa = co_await queryName(conf, fqdn, dnsTypeAAAA, dial);
    co_return std::pair{std::move(a), std::move(aaaa)};
  }
  // Both queries run concurrently. A failed lookup is an ordinary result here, so it does not
  // cancel its sibling; only an exception would.
  auto both = co_await (queryName(conf, fqdn, dnsTypeA, dial) && queryName(conf, fqdn, dnsTypeAAAA, dial));
  co_return std::pair{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
}

}  // namespace tarnwell::proxy
