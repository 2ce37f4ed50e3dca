// An nghttp2 client session for tests: drives a server over a connected
// stream (loopback TCP or TLS) on the caller's io_context.
#pragma once

#include "proxy/exchange.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnwell::testing_support {

namespace asio = boost::asio;

struct H2Answer {
  int Status = 0;
  proxy::HeaderFields Headers;
  proxy::HeaderFields Trailers;
  std::string Body;
  bool Closed = false;
  uint32_t CloseCode = 0;      // the stream's error code when it closed
  bool ResetByServer = false;  // RST_STREAM received
  int DataFrames = 0;          // DATA frames that arrived, valid or not
  std::size_t BodySent = 0;    // request body bytes this client has sent

  std::string header(std::string_view name) const {
    for (const auto& f : Headers)
      if (f.Name == name) return std::string(f.Value);
    return "<none>";
  }
};

template <class AsyncStream>
class H2Client {
 public:
  explicit H2Client(AsyncStream& stream)
      : stream_(stream), wake_(stream.get_executor(), asio::steady_timer::time_point::max()) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cb, onBeginFrame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Heads far larger than any real client sends, for the header-budget tests.
    nghttp2_option_set_max_send_header_block_length(opt, 16 << 20);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Starts moving bytes; ends when the connection does.
  void start() {
    using namespace asio::experimental::awaitable_operators;
    asio::co_spawn(stream_.get_executor(), readLoop() || writeLoop(), [this](std::exception_ptr, auto) {
      Ended = true;
    });
  }

  // A request; `body` null sends HEADERS with END_STREAM.
  int32_t request(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> extra = {},
                  const std::string* body = nullptr) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":scheme", "https"}, {":authority", "example.lan"}, {":path", path}};
    for (auto& f : extra) all.push_back(f);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all)
      nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = onReadBody;
    auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
    if (body) bodies_[id] = Body{*body, 0};
    Answers[id];
    kick();
    return id;
  }

  void reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    kick();
  }

  // The frames queued so far, taken out of the session but not sent: the
  // test writes them itself, e.g. requests and their resets in one piece.
  // (A reset submitted before its request's HEADERS went out would cancel
  // the request instead, so take the request's frames first.)
  std::string takeFrames() {
    std::string out;
    for (;;) {
      const uint8_t* p = nullptr;
      auto n = nghttp2_session_mem_send(session_, &p);
      if (n <= 0) break;
      out.append((const char*)p, std::size_t(n));
    }
    return out;
  }

  std::map<int32_t, H2Answer> Answers;
  bool GoawayReceived = false;
  uint32_t GoawayCode = 0;
  bool Ended = false;

 private:
  struct Body {
    std::string Data;
    std::size_t Off;
  };

  void kick() { wake_.cancel(); }

  asio::awaitable<void> readLoop() {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (nghttp2_session_mem_recv(session_, (const uint8_t*)buf, n) < 0) co_return;
      kick();
    }
  }

  asio::awaitable<void> writeLoop() {
    for (;;) {
      std::string out = takeFrames();
      if (out.empty()) {
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  static H2Client& self(void* u) { return *static_cast<H2Client*>(u); }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                      size_t vl, uint8_t, void* u) {
    auto& a = self(u).Answers[f->hd.stream_id];
    std::string name((const char*)n, nl), value((const char*)v, vl);
    if (name == ":status") a.Status = std::stoi(value);
    else if (f->headers.cat == NGHTTP2_HCAT_HEADERS) a.Trailers.add(name, value);
    else a.Headers.add(name, value);
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
    self(u).Answers[id].Body.append((const char*)d, len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
    auto& a = self(u).Answers[id];
    a.Closed = true;
    a.CloseCode = code;
    return 0;
  }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type == NGHTTP2_RST_STREAM) self(u).Answers[f->hd.stream_id].ResetByServer = true;
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self(u).GoawayReceived = true;
      self(u).GoawayCode = f->goaway.error_code;
    }
    return 0;
  }
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type == NGHTTP2_DATA) self(u).Answers[f->hd.stream_id].BodySent += f->hd.length;
    return 0;
  }
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* u) {
    if (hd->type == NGHTTP2_DATA) ++self(u).Answers[hd->stream_id].DataFrames;
    return 0;
  }
  static ssize_t onReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source*, void* u) {
    auto& b = self(u).bodies_[id];
    std::size_t n = std::min(len, b.Data.size() - b.Off);
    std::memcpy(buf, b.Data.data() + b.Off, n);
    b.Off += n;
    if (b.Off == b.Data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }

  AsyncStream& stream_;
  asio::steady_timer wake_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Body> bodies_;
};

// Runs `ctx` until `done` holds or `limit` passes; true when it held.
inline bool runUntil(asio::io_context& ctx, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (ctx.stopped()) ctx.restart();  // ran out of work earlier; new work may have come since
    ctx.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tarnwell::testing_support
