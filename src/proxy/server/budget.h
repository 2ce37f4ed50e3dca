// Memory that many connections together may hold for input they have not
// finished sending (request heads, TLS handshakes), bounded for the whole
// process: each holder has a small allowance of its own and draws anything
// beyond it from one shared pool. When the pool cannot cover a holder, that
// holder is refused; everyone else goes on. Without it each connection is
// bounded but their number is not, and a few hundred slow clients hold more
// than a router has.
#pragma once

#include <atomic>
#include <cstddef>

namespace tarnwell::proxy {

class SharedPool {
 public:
  explicit constexpr SharedPool(std::size_t capacity) : capacity_(capacity) {}
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;

  // Takes `n` bytes if the pool still has them.
  bool take(std::size_t n);
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t inUse() const { return used_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

// One holder's draw on a pool: what it holds beyond its allowance, given
// back when the holder lets go or ends.
class PoolDraw {
 public:
  PoolDraw(SharedPool& pool, std::size_t allowance) : pool_(&pool), allowance_(allowance) {}
  ~PoolDraw() { release(); }
  PoolDraw(const PoolDraw&) = delete;
  PoolDraw& operator=(const PoolDraw&) = delete;

  // Makes the draw cover `bytes` in all, the allowance first; false (and the
  // draw as it was) when the pool cannot give the rest. Covering less than
  // before gives the difference back.
  bool cover(std::size_t bytes);
  void release() { cover(0); }
  std::size_t drawn() const { return drawn_; }

 private:
  SharedPool* pool_;
  std::size_t allowance_;
  std::size_t drawn_ = 0;  // taken from the pool
};

// What one request head (HTTP/1 buffer and fields, HTTP/2 decoded fields and
// header block) may hold without drawing on the pool: as much as the
// commonest servers let any head have.
constexpr std::size_t kHeadAllowance = 16 * 1024;
// All heads beyond their allowance together: room for thirty heads of the
// largest size one client may send (1 MiB) at once, or a thousand heads of
// 48 KiB, and an eighth of what a router with 256 MiB has.
constexpr std::size_t kHeadPoolBytes = 32u << 20;
SharedPool& headPool();

// What a TLS handshake in progress holds once the client's hello is in
// (OpenSSL's session, its read and write buffers, the handshake message
// buffer), counted for each one whole: about 72 KB allocated, 50 KB of it
// touched.
constexpr std::size_t kHandshakeBytes = 64 * 1024;
// All handshakes in progress together: 512 at once, far more than the
// devices of a home network start in the same moment.
constexpr std::size_t kHandshakePoolBytes = 512 * kHandshakeBytes;
SharedPool& handshakePool();

}  // namespace tarnwell::proxy
