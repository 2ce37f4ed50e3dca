#include "proxy/server/client_transport.h"

#include "util/async.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace tarnwell::proxy {
namespace {

using boost::system::error_code;
using util::kAwait;

// Gather lists longer than this go out in more than one call.
constexpr std::size_t kMaxIov = 16;
// Small pieces are gathered into one TLS record rather than a record each.
constexpr std::size_t kRecord = kTlsRecord;

util::Error writeError(int err) {
  return util::Error("write: " + util::errnoText(err), error_code(err, boost::system::system_category()));
}

}  // namespace

ClientTransport::ClientTransport(asio::ip::tcp::socket socket, TlsSession tls)
    : socket_(std::move(socket)), tls_(std::move(tls)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

ReadOutcome ClientTransport::readSome(char* p, std::size_t n) {
  using Kind = ReadOutcome::Kind;
  if (tls_) {
    std::size_t moved = 0;
    switch (tls_.read(p, n, moved)) {
      case TlsStep::Done:
        return {Kind::Bytes, moved, {}};
      case TlsStep::WantRead:
        return {Kind::WaitReadable, 0, {}};
      case TlsStep::WantWrite:
        return {Kind::WaitWritable, 0, {}};
      case TlsStep::Closed:
        return {Kind::Ended, 0, {}};
      case TlsStep::Failed:
        return {Kind::Failed, 0, util::Error("read: " + tls_.failure())};
    }
  }
  for (;;) {
    ssize_t got = ::recv(socket_.native_handle(), p, n, MSG_DONTWAIT);
    if (got > 0) return {Kind::Bytes, std::size_t(got), {}};
    if (got == 0) return {Kind::Ended, 0, {}};
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return {Kind::WaitReadable, 0, {}};
    return {Kind::Failed, 0,
            util::Error("read: " + util::errnoText(err), error_code(err, boost::system::system_category()))};
  }
}

asio::awaitable<error_code> ClientTransport::waitFor(bool writable) {
  auto [ec] = co_await socket_.async_wait(writable ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                                          kAwait);
  co_return ec;
}

ClientTransport::Sent ClientTransport::sendNow(std::span<const asio::const_buffer> bufs, std::size_t& done,
                                               util::Error& why) {
  // Where `done` ends: buffer `at`, `off` bytes into it.
  std::size_t at = 0, off = done;
  auto skipGone = [&] {
    while (at < bufs.size() && off >= bufs[at].size()) {
      off -= bufs[at].size();
      ++at;
    }
  };
  auto advance = [&](std::size_t n) {
    done += n;
    off += n;
    skipGone();
  };
  skipGone();
  while (at < bufs.size()) {
    if (!socket_.is_open()) {
      why = util::Error("write: connection closed");
      return Sent::Failed;
    }
    if (tls_) {
      // The next record: the rest of this buffer when it fills one, else
      // it and what follows, gathered. The same bytes are offered again
      // after a wait, as OpenSSL asks.
      const char* p = static_cast<const char*>(bufs[at].data()) + off;
      std::size_t n = bufs[at].size() - off;
      thread_local std::array<char, kRecord> gathered;
      if (n < kRecord && at + 1 < bufs.size()) {
        std::memcpy(gathered.data(), p, n);
        for (std::size_t i = at + 1; i < bufs.size() && n < kRecord; ++i) {
          std::size_t take = std::min(bufs[i].size(), kRecord - n);
          if (take == 0) continue;  // an empty buffer may have no address at all
          std::memcpy(gathered.data() + n, bufs[i].data(), take);
          n += take;
        }
        p = gathered.data();
      }
      std::size_t moved = 0;
      switch (tls_.write(p, n, moved)) {
        case TlsStep::Done:
          advance(moved);
          continue;
        case TlsStep::WantRead:
          return Sent::WaitReadable;
        case TlsStep::WantWrite:
          return Sent::WaitWritable;
        case TlsStep::Closed:
        case TlsStep::Failed:
          why = util::Error("write: " + tls_.failure());
          close();
          return Sent::Failed;
      }
      continue;
    }
    std::array<iovec, kMaxIov> iov;
    std::size_t count = 0;
    for (std::size_t i = at; i < bufs.size() && count < kMaxIov; ++i) {
      std::size_t skip = i == at ? off : 0;
      iov[count++] = {const_cast<char*>(static_cast<const char*>(bufs[i].data())) + skip, bufs[i].size() - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      advance(std::size_t(n));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return Sent::WaitWritable;
    why = writeError(err);
    close();
    return Sent::Failed;
  }
  return Sent::All;
}

asio::awaitable<util::Result<void>> ClientTransport::writeAll(std::span<const asio::const_buffer> bufs,
                                                              std::size_t done) {
  for (;;) {
    util::Error why;
    Sent sent = sendNow(bufs, done, why);
    error_code ec;
    switch (sent) {
      case Sent::All:
        co_return util::Result<void>();
      case Sent::Failed:
        co_return why;
      case Sent::WaitWritable:
      case Sent::WaitReadable:
        ec = co_await waitFor(sent == Sent::WaitWritable);
        break;
    }
    if (ec) {
      close();
      co_return util::Error("write: " + util::errorText(ec), ec);
    }
  }
}

asio::awaitable<util::Result<void>> ClientTransport::writeAll(asio::const_buffer buf) {
  co_return co_await writeAll(std::span<const asio::const_buffer>(&buf, 1));
}

asio::awaitable<util::Result<std::size_t>> ClientTransport::spliceFrom(int pipeFd, std::size_t n) {
  for (;;) {
    if (!socket_.is_open()) co_return util::Error("write: connection closed");
    ssize_t moved = ::splice(pipeFd, nullptr, socket_.native_handle(), nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved >= 0) co_return std::size_t(moved);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) {
      close();
      co_return writeError(err);
    }
    error_code ec = co_await waitFor(true);
    if (ec) {
      close();
      co_return util::Error("write: " + util::errorText(ec), ec);
    }
  }
}

void ClientTransport::endSending() {
  if (!socket_.is_open()) return;
  if (tls_) {
    // close_notify goes out if the socket takes it now; nobody waits for it.
    (void)tls_.sendCloseNotify();
    return;
  }
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void ClientTransport::close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace tarnwell::proxy
