#include "proxy/forward/upstream.h"

#include "util/text.h"
#include "util/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwell::proxy {
namespace {

using util::kAwait;

// Asio makes a socket non-blocking with an ioctl of its own (on
// non_blocking(true) or on its first operation) unless the socket's state
// already says so. A socket that socket() itself made non-blocking saves
// that system call on every connection to a target. The state sits in the
// socket's protected implementation, reached through a member pointer named
// in a derived class; the descriptor is our own, never a duplicate, so the
// close needs no explicit removal from the reactor either.
struct SocketState : tcp::socket {
  static void markOwnNonBlocking(tcp::socket& s) {
    namespace ops = asio::detail::socket_ops;
    auto& state = (s.*(&SocketState::impl_)).get_implementation().state_;
    state |= ops::user_set_non_blocking | ops::internal_non_blocking;
    state &= ~ops::possible_dup;
  }
};

boost::system::error_code openNonBlocking(tcp::socket& s, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
  boost::system::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  SocketState::markOwnNonBlocking(s);
  return ec;
}

// Lookups block in getaddrinfo; two threads keep one slow name from holding
// up the rest without costing a router much.
asio::thread_pool& lookupPool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace

util::Result<std::vector<tcp::endpoint>> systemLookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason;
    if (rc == EAI_NONAME || rc == EAI_NODATA) reason = "no such host";
    else if (rc == EAI_SYSTEM) reason = util::errnoText(errno);
    else {
      reason = ::gai_strerror(rc);
      if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
    }
    return util::Error("dial tcp: lookup " + host + ": " + reason);
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    tcp::endpoint ep;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in6));
    } else {
      continue;
    }
    ep.port(port);
    bool seen = false;
    for (const auto& e : out) seen = seen || e == ep;
    if (!seen) out.push_back(ep);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return util::Error("dial tcp: lookup " + host + ": no such host");
  return out;
}

namespace {

using Resolved = util::Result<std::vector<tcp::endpoint>>;

// Runs the blocking lookup on the pool and completes on the caller's
// executor. A cancellation completes at once with no value; the lookup
// itself runs to its end and its result is dropped.
template <class Token>
auto asyncLookup(BlockingLookup lookup, std::string host, std::uint16_t port, Token&& token) {
  return asio::async_initiate<Token, void(std::optional<Resolved>)>(
      [lookup](auto handler, std::string host, std::uint16_t port) {
        using Handler = decltype(handler);
        struct Op {
          std::mutex Mu;
          std::optional<Handler> H;
        };
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto op = std::make_shared<Op>();
        op->H.emplace(std::move(handler));
        // Completes the handler once, on its own executor, outside any
        // cancellation handler so the slot can be cleared safely.
        auto complete = [op, work, slot](std::optional<Resolved> r) mutable {
          asio::post(work, [op, slot, r = std::move(r)]() mutable {
            std::optional<Handler> h;
            {
              std::lock_guard lock(op->Mu);
              if (op->H) {
                h.emplace(std::move(*op->H));
                op->H.reset();
              }
            }
            if (!h) return;
            if (slot.is_connected()) slot.clear();
            std::move (*h)(std::move(r));
          });
        };
        if (slot.is_connected()) {
          slot.assign([complete](asio::cancellation_type) mutable { complete(std::nullopt); });
        }
        // Nothing thrown may leave a pool thread, as that ends the process:
        // a lookup that throws (out of memory) fails its own request.
        asio::post(lookupPool(), [complete, lookup, host = std::move(host), port]() mutable {
          auto fail = [&](const char* why) {
            try {
              complete(util::Error("dial tcp: lookup " + host + ": internal error: " + why));
            } catch (...) {
              // Not even that fits in memory: the request ends when its
              // client leaves.
            }
          };
          try {
            complete(lookup(host, port));
          } catch (const std::exception& e) {
            fail(e.what());
          } catch (...) {
            fail("unknown exception");
          }
        });
      },
      token, std::move(host), port);
}

void limitVersions(asio::ssl::context& c) {
  SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c.native_handle(), TLS1_3_VERSION);
}

asio::ssl::context& clientTlsContext() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    limitVersions(c);
    // Rule targets are the owner's own devices, mostly with self-made certificates.
    c.set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  return ctx;
}

// Whether the store holds a certificate: what the default file gave it.
bool storeHoldsAuthority(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) return true;
  }
  return false;
}

// OpenSSL's name for a certificate in a CA directory: "HASH.N", the hash in
// eight lower-case hex digits.
bool hashedCertName(std::string_view name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return name.size() >= 10 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex) &&
         std::all_of(name.begin() + 9, name.end(), digit);
}

// Whether a default directory holds a CA certificate under its hashed name
// that loads: OpenSSL reads them from there only when a check needs one, so
// the store alone does not show them.
bool directoriesHoldAuthority() {
  const char* env = std::getenv(X509_get_default_cert_dir_env());
  std::string_view dirs = env ? env : X509_get_default_cert_dir();
  while (!dirs.empty()) {
    std::string dir(dirs.substr(0, dirs.find(':')));
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!hashedCertName(it->path().filename().native())) continue;
      std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(it->path().c_str(), "r"), BIO_free);
      X509* cert = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
      if (!cert) continue;
      X509_free(cert);
      return true;
    }
  }
  return false;
}

// DIRECT's TLS client side: the chain checked against the trusted
// authorities, made once for the process.
struct DirectTls {
  asio::ssl::context Context;
  bool HasAuthorities = false;
};

DirectTls& directTls() {
  static DirectTls made = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    limitVersions(c);
    SSL_CTX_set_default_verify_paths(c.native_handle());
    c.set_verify_mode(asio::ssl::verify_peer);
    const bool has = storeHoldsAuthority(c.native_handle()) || directoriesHoldAuthority();
    ERR_clear_error();  // a default location that is missing leaves its error behind
    return DirectTls{std::move(c), has};
  }();
  return made;
}

// What the certificate must name, set on the connection before its handshake.
bool requirePeer(SSL* ssl, const Target& target) {
  switch (target.Check) {
    case PeerCheck::None:
      return true;
    case PeerCheck::Name:
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      return SSL_set1_host(ssl, target.PeerName.c_str()) == 1;
    case PeerCheck::Address:
      return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.PeerName.c_str()) == 1;
  }
  return false;
}

bool isLoopbackOrUnspecified(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return isLoopbackOrUnspecified(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_unspecified();
  }
  return a.is_loopback() || a.is_unspecified();
}

// The machine's own addresses, read again at most once a second: fresh
// enough to follow an address change, cheap enough for every request.
class LocalAddresses {
 public:
  bool contains(const asio::ip::address& a) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (!loaded_ || now - readAt_ >= std::chrono::seconds(1)) {
      reload();
      readAt_ = now;
      loaded_ = true;
    }
    for (const auto& x : addrs_) {
      if (x == a) return true;
    }
    return false;
  }

 private:
  void reload() {
    addrs_.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        addrs_.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
        addrs_.push_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
      }
    }
    ::freeifaddrs(list);
  }

  std::mutex mu_;
  bool loaded_ = false;
  std::chrono::steady_clock::time_point readAt_;
  std::vector<asio::ip::address> addrs_;
};

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

bool loadDirectTrust() { return directTls().HasAuthorities; }

asio::awaitable<util::Result<std::vector<tcp::endpoint>>> resolveHost(std::string host, std::uint16_t port,
                                                                      asio::cancellation_slot cancel,
                                                                      BlockingLookup lookup) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
  std::optional<Resolved> r;
  if (cancel.is_connected()) {
    r = co_await asyncLookup(lookup, std::move(host), port,
                             asio::bind_cancellation_slot(cancel, asio::use_awaitable));
  } else {
    r = co_await asyncLookup(lookup, std::move(host), port, asio::use_awaitable);
  }
  if (!r) co_return util::Error("dial tcp: lookup cancelled", std::make_error_code(std::errc::operation_canceled));
  co_return std::move(*r);
}

bool leadsBackToService(const tcp::endpoint& ep) {
  if (ep.port() != 80 && ep.port() != 443) return false;
  auto a = ep.address();
  if (isLoopbackOrUnspecified(a)) return true;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  static LocalAddresses local;
  return local.contains(a);
}

// A non-blocking connect, then (in connect) a wait for writability and the
// socket's own verdict: the stock connect operation also polls the socket
// once more. Sets `pending` when the wait is needed.
boost::system::error_code UpstreamConn::startConnect(const tcp::endpoint& ep, bool& pending) {
  pending = false;
  boost::system::error_code ec;
  if (::connect(sock_.native_handle(), ep.data(), socklen_t(ep.size())) == 0) return ec;
  if (errno == EINPROGRESS || errno == EINTR) {
    pending = true;
    return ec;
  }
  return boost::system::error_code(errno, boost::system::system_category());
}

boost::system::error_code UpstreamConn::connectVerdict() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return boost::system::error_code(err, boost::system::system_category());
}

asio::awaitable<util::Result<std::size_t>> UpstreamConn::connect(const Target& target, bool expectBody,
                                                                 std::string_view early) {
  std::vector<tcp::endpoint> endpoints;
  if (target.Address) {
    endpoints.emplace_back(*target.Address, target.Port);
  } else {
    auto found = co_await resolveHost(target.Host, target.Port, abort_.slot());
    if (!found) co_return found.error();
    endpoints = std::move(*found);
  }
  std::optional<util::Error> first;
  bool connected = false;
  std::size_t sentEarly = 0;
  for (const auto& ep : endpoints) {
    if (leadsBackToService(ep)) {
      if (!first) {
        first = util::Error("dial tcp " + endpointText(ep) + ": the target leads back to this service", loopErrorCode());
      }
      continue;
    }
    boost::system::error_code ec;
    if (sock_.is_open()) sock_.close(ec);
    ec = openNonBlocking(sock_, ep.protocol());
    bool pending = false;
    if (!ec) ec = startConnect(ep, pending);
    if (pending && !target.Tls && !early.empty()) {
      // A near target has often answered the handshake by now: the request
      // goes at once, without a round through the event loop. Still
      // connecting, the send fails with EAGAIN and nothing has gone out.
      if (expectBody) {
        boost::system::error_code ignored;
        sock_.set_option(tcp::no_delay(true), ignored);
      }
      ssize_t n = ::send(sock_.native_handle(), early.data(), early.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        pending = false;
        sentEarly = std::size_t(n);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        pending = false;
        ec = boost::system::error_code(errno, boost::system::system_category());
      }
    }
    if (pending) {
      auto [wec] = co_await sock_.async_wait(tcp::socket::wait_write, kAwait);
      ec = wec ? wec : connectVerdict();
    }
    if (!ec) {
      connected = true;
      break;
    }
    if (ec == asio::error::operation_aborted) co_return util::Error("dial tcp " + endpointText(ep) + ": operation canceled", ec);
    if (!first) first = util::Error("dial tcp " + endpointText(ep) + ": connect: " + util::errorText(ec), ec);
  }
  if (!connected) co_return *first;
  // A head alone goes out in one write; the body pieces that follow one, and
  // the flights of a handshake, must not wait for an acknowledgement.
  if (target.Tls || expectBody) {
    boost::system::error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
  }
  if (!target.Tls) co_return sentEarly;

  const bool checked = target.Check != PeerCheck::None;
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, checked ? directTls().Context : clientTlsContext());
  SSL* ssl = tls_->native_handle();
  // Server name only for a name: RFC 6066 forbids an address there.
  if (target.Check != PeerCheck::Address && !target.PeerName.empty() &&
      !SSL_set_tlsext_host_name(ssl, target.PeerName.c_str())) {
    co_return util::Error("tls handshake: cannot set the server name " + util::quote(target.PeerName));
  }
  if (!requirePeer(ssl, target)) {
    co_return util::Error("tls handshake: cannot check the certificate against " + util::quote(target.PeerName));
  }
  auto [hec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kAwait);
  if (!hec) co_return std::size_t{0};
  const long verified = checked ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verified != X509_V_OK) {
    co_return util::Error("tls handshake with " + target.Authority + ": certificate verify failed for " +
                              target.PeerName + ": " + X509_verify_cert_error_string(verified),
                          hec);
  }
  co_return util::Error("tls handshake with " + target.Authority + ": " + util::errorText(hec), hec);
}

void UpstreamConn::shutdown() {
  boost::system::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
}

void UpstreamConn::abort() {
  abort_.emit(asio::cancellation_type::all);
  close();
}

void UpstreamConn::close() {
  boost::system::error_code ignored;
  sock_.close(ignored);
}

// The target keeps its side open for a next request that never comes, so an
// ordinary close makes this side the one that waits in TIME-WAIT, holding
// an ephemeral port for a minute: under steady load towards one target the
// ports run out and connect() fails. A reset (SO_LINGER 0) ends both sides
// at once. It also drops whatever is still queued to go out, so it is used
// only when SIOCOUTQ says nothing is, or when the request was a head alone:
// the answer is complete and no body is left that the target could still
// be reading (a target that answered without reading the head loses only
// a head it did not need). A TLS target is reset too, without a
// close_notify: the answer's own framing has already ended the exchange,
// and an alert would have to be acknowledged before the reset, a round trip
// more for every request. Asio's close undoes a linger option that asio
// itself set, so the option is set raw, right before the close.
void UpstreamConn::closeAfterExchange(bool headOnly) {
  if (sock_.is_open()) {
    int queued = -1;
    if (headOnly || (::ioctl(sock_.native_handle(), SIOCOUTQ, &queued) == 0 && queued == 0)) {
      linger reset{1, 0};
      ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }
  close();
}

}  // namespace tarnwell::proxy
