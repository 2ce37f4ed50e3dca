#include "proxy/server/client_input.h"

#include "util/async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>

namespace tarnwell::proxy {
namespace {

using boost::system::error_code;
using util::kAwait;

// One read takes up to a TLS record's worth.
constexpr std::size_t kReadSize = 16 * 1024;
// What the client sends after our last answer is read away up to this much,
// for at most this long, before the socket closes.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// Reads land here first, so that the connection's buffer grows only by what
// came. Nothing stays in it across a wait.
char* scratch() {
  thread_local std::array<char, kReadSize> bytes;
  return bytes.data();
}

// Memory straight from the heap at the size asked. Asio's per-thread cache
// of freed blocks hands out the first block big enough, so a small wait that
// then lasts as long as a connection stays idle could keep a block several
// times its size.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

ReadOutcome failedWait(const error_code& ec) {
  return {ReadOutcome::Kind::Failed, 0, util::Error("read: " + ec.message(), ec)};
}

}  // namespace

// The completion of the input's one wait. It ends in exactly one of these ways:
//  - the input was freed meanwhile: the alive token is empty; nothing;
//  - parked: bytes came: the connection is woken; the client left, or the
//    wait failed: the connection is freed; nothing yet: the wait goes on;
//  - watching: the client left: reported; bytes came: the watch ends;
//  - neither (the watch ended meanwhile): nothing, bytes stay unread;
//  - destroyed without running (the event loop ending): a parked
//    connection is freed with it.
struct ClientInput::WaitDone {
  std::shared_ptr<ClientInput*> Alive;
  bool Ran = false;

  // The wait may last as long as the connection stays idle.
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  explicit WaitDone(std::shared_ptr<ClientInput*> alive) : Alive(std::move(alive)) {}
  WaitDone(WaitDone&& o) noexcept : Alive(std::move(o.Alive)), Ran(o.Ran) {}
  WaitDone(const WaitDone&) = delete;
  WaitDone& operator=(const WaitDone&) = delete;
  ~WaitDone() {
    if (Ran || !Alive || !*Alive) return;
    ClientInput& in = **Alive;
    in.waitPending_ = false;
    in.parked_.reset();
  }
  void operator()(const error_code& ec) {
    Ran = true;
    if (Alive && *Alive) (*Alive)->waited(ec);
  }
};

ClientInput::~ClientInput() {
  if (alive_) *alive_ = nullptr;
}

std::size_t ClientInput::grownCapacity(std::size_t more) const {
  return std::max(2 * buf_.size(), buf_.size() + more);
}

std::size_t ClientInput::bufferBytesAfterRead() const {
  return buf_.capacity() - buf_.size() >= kReadSize ? buf_.capacity() : grownCapacity(kReadSize);
}

ReadOutcome ClientInput::readNow() {
  char* tmp = scratch();
  ReadOutcome r = transport_.readSome(tmp, kReadSize);
  if (r.What == ReadOutcome::Kind::Bytes) {
    // Grown here rather than by the buffer's own rule, so that what a head
    // holds is known before the read.
    if (buf_.capacity() - buf_.size() < r.Bytes) buf_.reserve(grownCapacity(r.Bytes));
    std::memcpy(buf_.prepare(r.Bytes).data(), tmp, r.Bytes);
    buf_.commit(r.Bytes);
  }
  return r;
}

asio::awaitable<ReadOutcome> ClientInput::fill() {
  assert(!watching_ && !parked_ && "the serving coroutine reads only while nothing else does");
  for (;;) {
    ReadOutcome r = readNow();
    if (!r.mustWait()) co_return r;
    error_code ec = co_await transport_.waitFor(r.waitsWritable());
    if (ec) co_return failedWait(ec);
  }
}

std::string ClientInput::takeBuffered() {
  std::string out(buffered());
  buf_.consume(buf_.size());
  buf_.shrink_to_fit();
  return out;
}

ReadOutcome ClientInput::tryRead(char* p, std::size_t n) {
  if (buf_.size() > 0) {
    std::size_t take = std::min(n, buf_.size());
    std::memcpy(p, buffered().data(), take);
    buf_.consume(take);
    return ReadOutcome{ReadOutcome::Kind::Bytes, take, {}};
  }
  return transport_.readSome(p, n);
}

asio::awaitable<ReadOutcome> ClientInput::readSome(char* p, std::size_t n) {
  for (;;) {
    ReadOutcome r = tryRead(p, n);
    if (!r.mustWait()) co_return r;
    error_code ec = co_await transport_.waitFor(r.waitsWritable());
    if (ec) co_return failedWait(ec);
  }
}

void ClientInput::watch(GoneWatch& gone) {
  assert(!parked_);
  watching_ = &gone;
  if (gone.left() || waitPending_) return;  // a wait already on serves
  (void)lookWatching();
}

bool ClientInput::goneNow() {
  if (buf_.size() > 0) return false;
  // A look without consuming and without waiting. On TLS the bytes are
  // still encrypted, so only the end of the stream tells.
  return peek() == Look::Left;
}

ClientInput::Look ClientInput::peek() const {
  char byte;
  for (;;) {
    ssize_t n = ::recv(transport_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Look::Arrived;
    if (n == 0) return Look::Left;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Look::Waiting : Look::Left;
  }
}

ClientInput::Look ClientInput::lookWatching() {
  Look look = Look::Waiting;
  if (transport_.tls()) {
    // Bytes through TLS may be a close_notify as well as a next request:
    // only reading tells, and what it reads stays for the next request.
    look = lookRead();
  } else {
    // Nothing is consumed: a next request's bytes stay in the socket for
    // the serving coroutine, or for a take-over.
    look = peek();
    if (look == Look::Waiting) arm(false);
  }
  if (look == Look::Waiting) return look;
  // Either way the watch is over: a client that sends its next request is
  // there.
  GoneWatch* gone = watching_;
  watching_ = nullptr;
  if (look == Look::Left) gone->clientLeft();
  return look;
}

ClientInput::Look ClientInput::lookRead() {
  ReadOutcome r = readNow();
  if (r.What == ReadOutcome::Kind::Bytes) return Look::Arrived;
  if (!r.mustWait()) return Look::Left;
  arm(r.waitsWritable());
  return Look::Waiting;
}

void ClientInput::arm(bool writable) {
  if (waitPending_) return;
  if (!alive_) alive_ = std::make_shared<ClientInput*>(this);
  waitPending_ = true;
  transport_.socket().async_wait(writable ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                                 WaitDone(alive_));
}

void ClientInput::park(std::unique_ptr<Parked> owner, ClientInput& input) {
  assert(!input.watching_ && !input.parked_);
  input.parked_ = std::move(owner);
  // The last request's watch may be with the event loop still: it serves
  // as the wait. Otherwise the first look is now.
  if (input.waitPending_) return;
  input.waited(error_code());
}

void ClientInput::waited(const error_code& ec) {
  waitPending_ = false;
  if (parked_) {
    Look look = ec ? Look::Left : lookRead();
    if (look == Look::Waiting) return;
    std::unique_ptr<Parked> owner = std::move(parked_);
    // Left: the connection, and this input with it, ends here.
    if (look == Look::Left) return;
    Parked& p = *owner;
    p.wake(std::move(owner));
    return;
  }
  if (!watching_) return;  // the watch ended meanwhile: bytes stay unread
  if (ec == asio::error::operation_aborted) return;  // our own close, not the client's
  if (ec) {
    GoneWatch* gone = watching_;
    watching_ = nullptr;
    gone->clientLeft();
    return;
  }
  (void)lookWatching();
}

asio::awaitable<void> ClientInput::drainBeforeClose() {
  using namespace asio::experimental::awaitable_operators;
  auto drain = [this]() -> asio::awaitable<void> {
    // What is read is thrown away, so the thread's scratch serves every
    // connection closing at once.
    for (std::size_t total = 0; total < kDrainLimit;) {
      ReadOutcome r = co_await readSome(scratch(), kReadSize);
      if (r.What != ReadOutcome::Kind::Bytes) co_return;
      total += r.Bytes;
    }
  };
  buf_.consume(buf_.size());
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  co_await (drain() || timer.async_wait(kAwait));
}

}  // namespace tarnwell::proxy
