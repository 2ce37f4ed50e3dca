// Shared by the network fuzzers: a loopback connection per input, inputs
// that can stand for long streams, a bound on the heap an input may take,
// and an event loop run to its end within a time limit.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace tarnwell::fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- reports -----------------------------------------------------------------------
// The fuzzers run with -close_fd_mask=2, which sends standard error (and so
// the service's log) to /dev/null; findings go to a copy of it made first.
inline int& reportFd() {
  static int fd = 2;
  return fd;
}

template <class... Args>
void report(const char* fmt, Args... args) {
  if constexpr (sizeof...(Args) == 0) dprintf(reportFd(), "%s", fmt);
  else dprintf(reportFd(), fmt, args...);
}

// For LLVMFuzzerInitialize, which runs before libFuzzer closes anything.
inline void init() {
  reportFd() = dup(2);
  std::signal(SIGPIPE, SIG_IGN);
}

// ---- the input as a stream ---------------------------------------------------
// Bytes are taken as they are, except a run "\xffR" c1 c2 n b1..bn, which
// stands for the n bytes b repeated c1*256+c2 times: a few bytes of input
// can then be an endless header line, chunk extension or trailer section.
inline constexpr std::size_t kMaxExpanded = 12u << 20;

struct Piece {
  std::string_view Bytes;
  std::size_t Repeat = 1;
};

inline std::vector<Piece> expand(std::string_view in) {
  std::vector<Piece> out;
  std::size_t total = 0;
  auto add = [&](std::string_view b, std::size_t rep) {
    if (b.empty() || rep == 0 || total >= kMaxExpanded) return;
    rep = std::min(rep, (kMaxExpanded - total + b.size() - 1) / b.size());
    out.push_back({b, rep});
    total += b.size() * rep;
  };
  std::size_t lit = 0;
  for (std::size_t i = 0; i + 1 < in.size();) {
    if (in[i] == '\xff' && in[i + 1] == 'R' && i + 5 <= in.size()) {
      add(in.substr(lit, i - lit), 1);
      std::size_t rep = std::uint8_t(in[i + 2]) * 256u + std::uint8_t(in[i + 3]);
      std::size_t n = std::min<std::size_t>(std::uint8_t(in[i + 4]), in.size() - (i + 5));
      add(in.substr(i + 5, n), rep);
      i += 5 + n;
      lit = i;
      continue;
    }
    ++i;
  }
  add(in.substr(lit), 1);
  return out;
}

// Writes the expanded pieces, in writes of at most 64 KiB.
inline asio::awaitable<bool> writePieces(tcp::socket& s, const std::vector<Piece>& pieces) {
  std::string block;
  for (const auto& p : pieces) {
    for (std::size_t r = 0; r < p.Repeat; ++r) {
      block.append(p.Bytes);
      if (block.size() >= 64 * 1024) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(block), kTuple);
        if (ec) co_return false;
        block.clear();
      }
    }
  }
  if (!block.empty()) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(block), kTuple);
    if (ec) co_return false;
  }
  co_return true;
}

// Reads until the peer closes; bytes seen are counted, not kept.
inline asio::awaitable<std::size_t> readToEnd(tcp::socket& s) {
  std::size_t total = 0;
  char buf[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    total += n;
    if (ec) co_return total;
  }
}

// ---- the heap an input takes ---------------------------------------------------
// Live bytes from the allocator's own hooks; the peak above the level when
// the input started is what one connection cost.
class HeapWatch {
 public:
  static void install() {
    static bool done = false;
    if (done) return;
    done = true;
    __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
  }
  // `limit`: where the allocation that first goes past it is shown with its stack.
  static void start(std::size_t limit) {
    base_ = live_.load(std::memory_order_relaxed);
    peak_.store(base_, std::memory_order_relaxed);
    limit_ = std::int64_t(limit);
    armed_.store(true, std::memory_order_relaxed);
  }
  static std::int64_t peakGrowth() { return peak_.load(std::memory_order_relaxed) - base_; }

  // Ends the run (and so keeps the input) when the connection took more
  // than `limit` bytes at any moment.
  static void check(std::size_t limit, const char* what) {
    std::int64_t grew = peakGrowth();
    if (grew > std::int64_t(limit)) {
      report("==fuzz== %s held %lld bytes of heap at once; the bound is %zu\n", what, static_cast<long long>(grew),
             limit);
      std::abort();
    }
  }

 private:
  static void onMalloc(const volatile void*, std::size_t size) {
    std::int64_t now = live_.fetch_add(std::int64_t(size), std::memory_order_relaxed) + std::int64_t(size);
    std::int64_t p = peak_.load(std::memory_order_relaxed);
    while (now > p && !peak_.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
    }
    if (now - base_ > limit_ && armed_.exchange(false, std::memory_order_relaxed)) {
      report("==fuzz== the heap went past its bound here:\n");
      __sanitizer_print_stack_trace();
    }
  }
  static void onFree(const volatile void* ptr) {
    live_.fetch_sub(std::int64_t(__sanitizer_get_allocated_size(const_cast<const void*>(ptr))),
                    std::memory_order_relaxed);
  }
  static inline std::atomic<std::int64_t> live_{0};
  static inline std::atomic<std::int64_t> peak_{0};
  static inline std::int64_t base_ = 0;
  static inline std::int64_t limit_ = INT64_MAX;
  static inline std::atomic<bool> armed_{false};
};

// ---- one connection --------------------------------------------------------------
// A connected loopback pair: `server` on the given context, `client` too.
struct Pair {
  tcp::socket Server;
  tcp::socket Client;
};

inline Pair loopbackPair(asio::io_context& ctx) {
  static asio::io_context acceptCtx;
  static tcp::acceptor acceptor(acceptCtx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Each client from the next of 65,280 loopback addresses: the side that
  // closes first keeps its connection in TIME-WAIT for a minute, and from one
  // address a fuzzer past about 470 runs a second would run out of ports.
  static std::uint32_t next = 0;
  next = (next + 1) % (255u * 256u);
  asio::ip::address_v4 from((127u << 24) | (1u << 16) | ((next / 255u) << 8) | (next % 255u + 1u));
  tcp::socket client(ctx);
  client.open(tcp::v4());
  client.bind(tcp::endpoint(from, 0));
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept(ctx);
  return {std::move(server), std::move(client)};
}

// Spawned work that must not throw: an escaped exception is a fault.
inline auto mustNotThrow(const char* what) {
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      report("==fuzz== %s threw: %s\n", what, ex.what());
    } catch (...) {
      report("==fuzz== %s threw\n", what);
    }
    std::abort();
  };
}

// Runs the loop until no work is left; work still pending after `limit`
// is a connection that never ends.
inline void runToEnd(asio::io_context& ctx, std::chrono::milliseconds limit, const char* what) {
  ctx.run_for(limit);
  if (!ctx.stopped()) {
    report("==fuzz== %s still had work after %lld ms\n", what, static_cast<long long>(limit.count()));
    std::abort();
  }
}

// One connection fed the pieces: `serve` gets the server end; the client
// writes everything, half-closes and reads until the server closes. Reading
// runs beside writing, so answers to pipelined requests never stall it.
inline void feedConnection(const std::vector<Piece>& pieces,
                           std::function<asio::awaitable<void>(tcp::socket)> serve, const char* what) {
  asio::io_context ctx;
  Pair pair = loopbackPair(ctx);
  tcp::socket& client = pair.Client;
  asio::co_spawn(ctx, serve(std::move(pair.Server)), mustNotThrow(what));
  asio::co_spawn(
      ctx,
      [&client, &pieces]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto write = [&]() -> asio::awaitable<void> {
          co_await writePieces(client, pieces);
          boost::system::error_code ignored;
          client.shutdown(tcp::socket::shutdown_send, ignored);
        };
        co_await (write() && readToEnd(client));
        client.close();
      },
      mustNotThrow("client"));
  runToEnd(ctx, std::chrono::seconds(20), what);
}

}  // namespace tarnwell::fuzz
