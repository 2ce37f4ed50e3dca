#include "proxy/server/http2_session.h"

#include "proxy/server/budget.h"
#include "proxy/server/client_input.h"
#include "proxy/server/gone_watch.h"
#include "proxy/server/listener.h"
#include "proxy/server/request_runner.h"
#include "proxy/server/response_head.h"
#include "util/async.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <sys/mman.h>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>

namespace tarnwell::proxy {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using util::kAwait;

// Request body bytes a client may send ahead of what the handlers have read,
// and so all the body a connection holds. On one stream, enough that an
// upload never waits for a window update (one goes out whenever half of it
// has been read); on all streams together, four times that, so that a few
// streams whose handlers stall cannot hold up the others.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1024 * 1024;
constexpr uint32_t kMaxStreams = 100;
constexpr std::size_t kPiece = 32 * 1024;       // answer bytes held per stream
constexpr std::size_t kBatch = 64 * 1024;       // frames gathered into one write
constexpr std::size_t kFrameHeader = 9;
// Answer bytes a stream holds back while its handler writes on without a
// flush: a record's worth, so that DATA frames, and the TLS records that
// carry them, go out full rather than as the short tail of every write.
constexpr std::size_t kHoldBelow = kTlsRecord;
constexpr std::size_t kReadSize = 16 * 1024;    // one TLS record
// Body buffer a stream keeps once its handler has read all of it. A larger
// one is kept for the rest of an upload only while the connection's body
// buffers together hold no more than its window.
constexpr std::size_t kKeepBody = kReadSize;
// Batch capacity a connection keeps between writes while it is busy; what a
// burst grew beyond it goes back. An idle connection keeps none.
constexpr std::size_t kKeepBatch = 4 * 1024;
// Decoded request heads, each field costing its name, value and 32 bytes as
// in RFC 7541 4.1. One stream may hold as much as an HTTP/1 head; all live
// streams of a connection together a few times that, since HPACK lets a
// client name a 4 KB table entry with one byte.
constexpr std::size_t kFieldOverhead = 32;
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kConnectionHeaderBytes = 4 << 20;
// Reads taken, while more input waits, before new requests' handlers start
// regardless: the connection window's worth, so that a busy upload cannot
// hold them back for long.
constexpr int kCatchUpReads = 64;
// nghttp2's own figures since its rapid-reset and CONTINUATION-flood fixes,
// set here so that a library without those limits fails the build rather
// than serve without them.
constexpr uint64_t kResetBurst = 1000;
constexpr uint64_t kResetsPerSecond = 33;
constexpr std::size_t kMaxContinuations = 8;
// Gaps in the client's stream ids remembered (see Connection::beginFrame).
constexpr std::size_t kSkippedRanges = 8;
// How often the connections idle in their loop are looked at: one that has
// stayed idle through a whole period parks (IdleSweep).
constexpr std::chrono::milliseconds kSweepPeriod{250};

// The wait was cancelled by whoever awaited the call.
util::Error abortedError() {
  return util::Error("operation aborted", std::make_error_code(std::errc::operation_canceled));
}

struct SessionDelete {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

// nghttp2's memory for one session. Small blocks come from the heap; large
// ones are mapped on their own, so only the pages written are resident. One
// of them is the outbound frame buffer (16 KiB, made with the session and
// kept for its life): its bytes mean nothing while nothing is queued, so all
// its pages go back whenever the connection falls idle. Every other block
// keeps its contents: a large one may be the stream table grown past 8 KiB,
// or a frame read only in part.
class SessionMemory {
 public:
  SessionMemory() = default;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  nghttp2_mem* mem() { return &mem_; }
  // Between these, nghttp2 makes the session: the large block it takes
  // then, not zeroed, is the frame buffer (the stream table is zeroed).
  void sessionBegins() { making_ = true; }
  void sessionMade() { making_ = false; }
  // Gives back every page of the frame buffer. Only while nothing is
  // queued.
  void releaseIdle() {
    for (const Mapped& m : mapped_)
      if (m.FrameBuffer) ::madvise(m.At, m.Bytes, MADV_DONTNEED);
  }

 private:
  // A block mapped on its own, recorded here rather than in a header of its
  // own: a header would keep the block's first page resident.
  struct Mapped {
    void* At;
    std::size_t Bytes;  // whole pages
    bool FrameBuffer;
  };
  static constexpr std::size_t kPage = 4096;
  // Blocks this large are mapped.
  static constexpr std::size_t kMapAtLeast = 8 * 1024;

  void* map(std::size_t size, bool zero) {
    std::size_t bytes = (size + kPage - 1) / kPage * kPage;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    try {
      mapped_.push_back({p, bytes, making_ && !zero});
    } catch (const std::bad_alloc&) {
      ::munmap(p, bytes);
      return nullptr;
    }
    return p;
  }
  // The record of a mapped block, or none: a heap block.
  std::vector<Mapped>::iterator find(void* ptr) {
    // Mapped blocks start on a page; most heap blocks do not.
    if (reinterpret_cast<std::uintptr_t>(ptr) % kPage != 0) return mapped_.end();
    return std::find_if(mapped_.begin(), mapped_.end(), [ptr](const Mapped& m) { return m.At == ptr; });
  }

  static void* allocate(std::size_t size, void* user) {
    if (size < kMapAtLeast) return std::malloc(size);
    return static_cast<SessionMemory*>(user)->map(size, false);
  }
  static void release(void* ptr, void* user) {
    if (!ptr) return;
    auto& self = *static_cast<SessionMemory*>(user);
    auto it = self.find(ptr);
    if (it == self.mapped_.end()) return std::free(ptr);
    ::munmap(it->At, it->Bytes);
    self.mapped_.erase(it);
  }
  static void* zeroed(std::size_t count, std::size_t size, void* user) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    if (count * size < kMapAtLeast) return std::calloc(count, size);
    // A fresh mapping is zero already.
    return static_cast<SessionMemory*>(user)->map(count * size, true);
  }
  static void* resize(void* ptr, std::size_t size, void* user) {
    if (!ptr) return allocate(size, user);
    auto& self = *static_cast<SessionMemory*>(user);
    auto it = self.find(ptr);
    // A heap block stays on the heap.
    if (it == self.mapped_.end()) return std::realloc(ptr, size);
    std::size_t old = it->Bytes;
    void* p = allocate(size, user);
    if (!p) return nullptr;
    std::memcpy(p, ptr, std::min(old, size));
    release(ptr, user);
    return p;
  }

  std::vector<Mapped> mapped_;
  bool making_ = false;
  nghttp2_mem mem_{this, &allocate, &release, &zeroed, &resize};
};

std::string_view asView(const uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv makeNv(std::string_view name, std::string_view value, uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}

// For fields that outlive the frame: nghttp2 reads them in place.
constexpr uint8_t kNoCopy = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;

// Fields that only mean something to one HTTP/1 connection; HTTP/2 forbids them.
bool connectionSpecific(std::string_view name) {
  return util::iequals(name, "connection") || util::iequals(name, "keep-alive") ||
         util::iequals(name, "proxy-connection") || util::iequals(name, "transfer-encoding") ||
         util::iequals(name, "upgrade");
}

// HTTP/2 field names are lower case; the names are ours to change.
void appendFields(std::vector<nghttp2_nv>& nva, HeaderFields& fields, uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  fields.lowerNames();
  for (const auto& f : fields) {
    if (connectionSpecific(f.Name)) continue;
    nva.push_back(makeNv(f.Name, f.Value, flags));
  }
}

class Connection;

// The connections of one event loop that have been idle in their loop. One
// that stays idle through a whole period parks, not one that falls idle for
// a moment: a connection serving request after request is idle between
// them, and parking it each time would cost a new loop and a page fault
// (the frame buffer given back) for every few answers. Such a connection
// stays on the list while it comes and goes, so the list and its timer
// change about once a period, not with every request.
class IdleSweep final : public asio::execution_context::service {
 public:
  using key_type = IdleSweep;
  static inline asio::execution_context::id id;

  explicit IdleSweep(asio::execution_context& ctx) : service(ctx) {}
  static IdleSweep& of(const asio::any_io_executor& ex) {
    return asio::use_service<IdleSweep>(asio::query(ex, asio::execution::context));
  }

  // `c` has fallen idle: it is told to park in a period or two, unless it
  // has work again by then.
  void fellIdle(Connection& c);
  // `c` has gone. The list emptied takes the timer with it, so that an
  // event loop with nothing else to do can end.
  void remove(Connection& c);

 private:
  struct Entry {
    Connection* Conn;
    std::uint64_t Tick;  // the sweep's count when it fell idle
  };
  // The event loop ends: its connections are freed after this, and find
  // themselves off the list.
  void shutdown() override;
  void arm();
  void sweep();
  void drop(std::size_t at);

  std::vector<Entry> idle_;
  std::optional<asio::steady_timer> timer_;
  std::uint64_t ticks_ = 0;
  std::uint64_t arms_ = 0;  // the current wait's number: a completion of an older one is ignored
  bool armed_ = false;
};

// One request/answer exchange. The connection holds it while the stream is
// open; the handler's coroutine holds it until the handler returns, which
// may be later. Once the stream has closed, conn_ is null and every call
// fails without touching the connection.
class Stream final : public BodySource, public ResponseSink {
 public:
  Stream(Connection* conn, int32_t id, const asio::any_io_executor& ex)
      : conn_(conn), id_(id), headDraw_(headPool(), kHeadAllowance), inSignal_(ex), outSignal_(ex), gone_(ex) {}

  Request Req;

  // BodySource
  std::optional<std::uint64_t> declaredLength() const override { return declared_; }
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override;
  const HeaderFields& trailers() const override { return inTrailers_; }

  // ResponseSink
  void setHead(int status, HeaderFields fields) override {
    status_ = status;
    fields_ = std::move(fields);
  }
  asio::awaitable<util::Result<void>> write(asio::const_buffer data, bool flush) override;
  asio::awaitable<util::Result<void>> flush() override;
  asio::awaitable<util::Result<void>> finish(HeaderFields trailers) override;
  void cut() override;
  bool headSent() const override { return headSubmitted_; }
  void watchGone(std::function<void()> onGone) override { gone_.watch(std::move(onGone)); }
  void unwatchGone() override { gone_.unwatch(); }
  bool clientGone() override { return gone_.left(); }
  bool canTakeOver() const override { return false; }
  util::Result<TakenOver> takeOver() override {
    return util::Error("an HTTP/2 stream cannot be taken over for a protocol switch");
  }

  // The connection's side.
  void addHeader(std::string_view name, std::string_view value, bool trailer);
  void headersDone(bool endStream);
  void addBody(const uint8_t* data, std::size_t len);
  void bodyDone() {
    inEnded_ = true;
    inSignal_.notify();
  }
  // The stream has closed (any way); returns the body bytes received but never read.
  std::size_t closed();
  // How many answer bytes the next DATA frame takes, at most `len`, or
  // NGHTTP2_ERR_DEFERRED; the bytes themselves go in takeAnswer.
  ssize_t readAnswer(std::size_t len, uint32_t* flags);
  // Moves the next `n` answer bytes to the end of `into`; false when fewer wait.
  bool takeAnswer(std::string& into, std::size_t n);
  bool requestEnded() const { return inEnded_; }
  bool gone() const { return gone_.left(); }
  int32_t id() const { return id_; }
  // Decoded head bytes charged to this stream.
  std::size_t headerBytes() const { return headerBytes_; }
  // Charges `n` more; false when the process's heads cannot hold them.
  bool charge(std::size_t n) {
    if (!headDraw_.cover(headerBytes_ + n)) return false;
    headerBytes_ += n;
    return true;
  }

 private:
  bool open() const { return conn_ && !gone_.left() && !cut_ && !finished_; }
  util::Error goneError() const { return util::Error(cut_ ? "stream was cut" : "client disconnected"); }
  void countIn();
  void submitHead();
  void resumeData();
  void pushOut();  // resumes the data source and wakes the writer
  void sendOut();  // resumes the data source and sends at once
  void endAnswer(HeaderFields trailers);

  Connection* conn_;
  int32_t id_;

  // request
  std::optional<std::uint64_t> declared_;
  std::string in_;
  std::size_t inOff_ = 0;
  std::size_t inCounted_ = 0;  // in_'s capacity as the connection counts it
  bool inEnded_ = false;  // true once the request's last byte has arrived
  HeaderFields inTrailers_;
  std::size_t headerBytes_ = 0;
  PoolDraw headDraw_;  // the decoded head beyond its allowance, until the stream is freed
  std::string cookies_;

  // answer
  int status_ = 200;
  HeaderFields fields_;
  // The head as submitted. nghttp2 reads it in place when it packs the
  // HEADERS frame, which happens only while the stream is open, and so
  // while the connection still holds this stream.
  HeaderFields headFields_;
  char statusText_[12] = {};
  HeaderFields outTrailers_;
  std::string out_;
  std::size_t outOff_ = 0;
  bool headSubmitted_ = false;  // true once the answer's head is with nghttp2
  bool finished_ = false;       // true once the handler ended the answer (it may still be queued)
  bool deferred_ = false;       // true while nghttp2 waits for body bytes (data source deferred)
  bool flushWanted_ = false;    // true from a flush until every byte written before it is taken
  bool cut_ = false;            // true once the stream was reset on the handler's behalf

  util::Event inSignal_;   // body bytes arrived, or the body ended
  util::Event outSignal_;  // answer bytes left the buffer
  GoneWatch gone_;    // the stream closed; reported to the handler from a posted call
};

// Room to list one head's fields in: nghttp2 copies the list on submit, so
// one per thread serves every connection.
std::vector<nghttp2_nv>& scratchNv() {
  thread_local std::vector<nghttp2_nv> nva;
  nva.clear();
  return nva;
}

// One HTTP/2 connection: its bytes in and out, the session and its streams.
// nghttp2 callbacks only record and notify; one loop (serve) reads, starts
// handlers and sends. A connection that stays idle has no loop: it waits
// parked in its input (ClientInput::park), holding the session and no
// coroutine, timer or buffer, and the bytes that come next start a loop
// again.
class Connection final : public ClientInput::Parked {
 public:
  Connection(ClientTransport transport, Handler handler, std::string remote)
      : transport_(std::move(transport)), handler_(std::move(handler)), remote_(std::move(remote)),
        wake_(executor()) {}
  ~Connection() override {
    if (sweepSlot_ != kUnswept) sweep_->remove(*this);
    if (alive_) *alive_ = nullptr;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool start(bool adequate);
  // Serves the connection until it ends, or until it falls idle and parks;
  // `self` is this connection, owned by the loop while it runs.
  asio::awaitable<void> serve(std::unique_ptr<Connection> self);
  bool idleInLoop() const { return idleInLoop_; }
  // Idle a while: the loop parks the connection as soon as it runs.
  void parkSoon() {
    parkWanted_ = true;
    wakeWriter();
  }
  // The orderly end of our side, then the socket closed.
  void end();
  void wake(std::unique_ptr<Parked> self) override;

  nghttp2_session* session() { return session_.get(); }
  void wakeWriter() { wake_.notify(); }
  // Sends what the session has now, on the caller's turn, rather than on a
  // turn of the loop woken for it: a stream's writer with a record's worth
  // to send costs no trip through the event loop.
  void sendFromWriter();
  // The streams' body buffers: their capacity together.
  std::size_t bodyBuffers() const { return bodyBuffers_; }
  void recountBody(std::size_t before, std::size_t after) { bodyBuffers_ = bodyBuffers_ - before + after; }
  void consumed(int32_t id, std::size_t n) {
    nghttp2_session_consume(session(), id, n);
    if (nghttp2_session_want_write(session())) wakeWriter();
  }

  // Callback entry points: the arguments of the nghttp2 callback between
  // the session and the user data.
  int beginFrame(const nghttp2_frame_hd* hd);
  int beginHeaders(const nghttp2_frame* frame);
  int header(const nghttp2_frame* frame, const uint8_t* name, std::size_t namelen, const uint8_t* value,
             std::size_t valuelen, uint8_t flags);
  int frameRecv(const nghttp2_frame* frame);
  int dataChunk(uint8_t flags, int32_t id, const uint8_t* data, std::size_t len);
  int streamClose(int32_t id, uint32_t errorCode);
  int frameSend(const nghttp2_frame* frame);
  ssize_t frameLength(uint8_t type, int32_t id, int32_t connectionWindow, int32_t streamWindow, uint32_t maxFrame);
  ssize_t readAnswer(int32_t id, uint8_t* buf, std::size_t len, uint32_t* flags, nghttp2_data_source* source);
  int sendData(nghttp2_frame* frame, const uint8_t* head, std::size_t length, nghttp2_data_source* source);

 private:
  friend class IdleSweep;
  static constexpr std::size_t kUnswept = std::numeric_limits<std::size_t>::max();

  Stream* find(int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session(), id));
  }
  std::vector<std::shared_ptr<Stream>>::iterator held(int32_t id) {
    for (auto it = streams_.end(); it != streams_.begin();)
      if ((*--it)->id() == id) return it;
    return streams_.end();
  }
  bool countBlock(const nghttp2_frame_hd* hd);
  bool skipped(int32_t id) const {
    for (const auto& [first, last] : skipped_)
      if (id >= first && id <= last) return true;
    return false;
  }
  const asio::any_io_executor& executor() { return transport_.socket().get_executor(); }
  void settle();
  void startHandlers();
  struct SocketWait;
  // Arms a wait for the socket that wakes the loop; at most one of each kind.
  void awaitSocket(bool writable);
  // Reads what has arrived into the session; false when the connection ended.
  bool readArrived();
  // Sends what the session has, as far as the socket takes it; false when
  // the connection broke.
  bool writeWanted();
  // Hands the idle connection (`self`, this one) to its input's wait, after
  // giving back what only a busy one needs.
  void park(std::unique_ptr<Connection> self);

  ClientTransport transport_;
  ClientInput input_{transport_};  // every read goes through it
  Handler handler_;
  std::string remote_;
  // At most kMaxStreams open at once, mostly a handful: a flat list costs
  // no allocation per stream, and a search from the back finds the newest.
  std::vector<std::shared_ptr<Stream>> streams_;
  SessionMemory memory_;  // outlives the session
  std::unique_ptr<nghttp2_session, SessionDelete> session_;  // goes before the streams it points to
  std::vector<std::shared_ptr<Stream>> ready_;  // request heads complete, handler not started
  std::size_t unconsumed_ = 0;                  // body bytes of closed streams never read
  std::size_t bodyBuffers_ = 0;                 // see bodyBuffers()
  std::size_t headerBytes_ = 0;                 // decoded head bytes of the open streams
  int32_t lastRequestId_ = -1;                  // the highest stream id a request came on (1 comes first)
  std::size_t blockBytes_ = 0;                  // of the header block in progress, as it arrived
  PoolDraw blockDraw_{headPool(), kHeadAllowance};
  // Ids the client skipped and so never used: the latest kSkippedRanges gaps.
  std::vector<std::pair<int32_t, int32_t>> skipped_;
  util::Event wake_;  // bytes came, the socket took more, or a stream has something to send
  std::shared_ptr<Connection*> alive_;  // points here while the connection lives; made on the first wait
  bool inputDrained_ = false;  // true once a read found nothing more: wait for the socket before the next
  bool socketFull_ = false;    // true while the socket takes nothing more: wait for it before sending
  bool readWaiting_ = false;   // true while a wait for readability is with the event loop
  bool writeWaiting_ = false;  // true while a wait for writability is with the event loop
  bool socketWoke_ = false;    // true when the last wake came from the socket rather than a stream
  bool idleInLoop_ = false;    // true from the loop's idle point until it has work again
  bool parkWanted_ = false;    // true once idle a whole period: park at the next idle point
  bool framesPacked_ = false;  // true once nghttp2's frame buffer has been written since it last went back
  IdleSweep* sweep_ = nullptr;        // its event loop's, found when it first falls idle
  std::size_t sweepSlot_ = kUnswept;  // its place in the sweep's list while there
  std::string batch_;          // frames taken from nghttp2, gathered into one write
  std::size_t batchSent_ = 0;  // of them, bytes already sent
};

// ---- nghttp2 callbacks: record, notify, never throw ----

// The one shape of every callback: the connection's member does the work,
// and an exception stops here as the failure nghttp2 knows.
template <auto Method>
struct Trampoline;

template <class R, class... Args, R (Connection::*Method)(Args...)>
struct Trampoline<Method> {
  static R call(nghttp2_session*, Args... args, void* user) noexcept {
    try {
      return (static_cast<Connection*>(user)->*Method)(args...);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
};

// The callbacks and options of every session, made once for the process:
// nghttp2 copies both into each session it makes and only reads them.
class SessionSetup {
 public:
  SessionSetup() {
    if (nghttp2_session_callbacks_new(&callbacks_) != 0 || nghttp2_option_new(&option_) != 0) return;
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks_, Trampoline<&Connection::beginFrame>::call);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks_,
                                                            Trampoline<&Connection::beginHeaders>::call);
    nghttp2_session_callbacks_set_on_header_callback(callbacks_, Trampoline<&Connection::header>::call);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks_, Trampoline<&Connection::frameRecv>::call);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks_,
                                                              Trampoline<&Connection::dataChunk>::call);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks_, Trampoline<&Connection::streamClose>::call);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks_, Trampoline<&Connection::frameSend>::call);
    nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks_,
                                                                  Trampoline<&Connection::frameLength>::call);
    // Answer bytes go from the stream's buffer straight into the write
    // batch, not through nghttp2's frame buffer first.
    nghttp2_session_callbacks_set_send_data_callback(callbacks_, Trampoline<&Connection::sendData>::call);
    // Window updates follow what the handlers read, not what arrives.
    nghttp2_option_set_no_auto_window_update(option_, 1);
    nghttp2_option_set_stream_reset_rate_limit(option_, kResetBurst, kResetsPerSecond);
    nghttp2_option_set_max_continuations(option_, kMaxContinuations);
    // Closed streams are not dropped (no_closed_streams stays off): the
    // session keeps at most as many as may be open at once, a few hundred
    // bytes each, and frames arriving on them are then the STREAM_CLOSED
    // errors they are rather than passed over.
    ok_ = true;
  }
  ~SessionSetup() {
    if (callbacks_) nghttp2_session_callbacks_del(callbacks_);
    if (option_) nghttp2_option_del(option_);
  }
  SessionSetup(const SessionSetup&) = delete;
  SessionSetup& operator=(const SessionSetup&) = delete;

  // Null when the setup could not be made (out of memory).
  nghttp2_session* newServerSession(void* user, nghttp2_mem* mem) const {
    nghttp2_session* session = nullptr;
    if (!ok_ || nghttp2_session_server_new3(&session, callbacks_, user, option_, mem) != 0) return nullptr;
    return session;
  }
  nghttp2_data_source_read_callback readCallback() const { return Trampoline<&Connection::readAnswer>::call; }

 private:
  nghttp2_session_callbacks* callbacks_ = nullptr;
  nghttp2_option* option_ = nullptr;
  bool ok_ = false;
};

const SessionSetup& sessionSetup() {
  static const SessionSetup setup;
  return setup;
}

// ---- Connection ----

bool Connection::start(bool adequate) {
  memory_.sessionBegins();
  nghttp2_session* raw = sessionSetup().newServerSession(this, memory_.mem());
  memory_.sessionMade();
  if (!raw) return false;
  session_.reset(raw);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
  };
  if (nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  if (nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) return false;
  if (!adequate) nghttp2_session_terminate_session(raw, NGHTTP2_INADEQUATE_SECURITY);
  return true;
}

// nghttp2 passes over a HEADERS frame on a stream id at or below the last
// one when it does not know the stream, which covers an id the client
// skipped and uses out of order (RFC 7540 5.1.1: a connection error of type
// PROTOCOL_ERROR). Trailers on an open stream, and frames on a stream the
// session keeps as closed, stay nghttp2's to judge; a gap forgotten falls
// back to being passed over.
int Connection::beginFrame(const nghttp2_frame_hd* hd) {
  if (!countBlock(hd)) {
    // The process's heads are full: a header block cannot be cut short
    // without breaking the connection's compression state, so the
    // connection ends, GOAWAY first (a failure here would end it at once,
    // with nothing sent).
    nghttp2_session_terminate_session(session(), NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;
  int32_t id = hd->stream_id;
  if (id > lastRequestId_) {
    if (id > lastRequestId_ + 2) {
      if (skipped_.size() == kSkippedRanges) skipped_.erase(skipped_.begin());
      skipped_.emplace_back(lastRequestId_ + 2, id - 2);
    }
    lastRequestId_ = id;
    return 0;
  }
  if (!nghttp2_session_find_stream(session(), id) && skipped(id))
    nghttp2_session_terminate_session(session(), NGHTTP2_PROTOCOL_ERROR);
  return 0;
}

// A header block as it arrives, before nghttp2 has decoded it into fields,
// counts against the process's heads until its end: what nghttp2 holds of
// a field in progress is never more than the block's bytes so far.
bool Connection::countBlock(const nghttp2_frame_hd* hd) {
  if (hd->type != NGHTTP2_CONTINUATION) blockBytes_ = 0;
  if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION) blockBytes_ += hd->length;
  return blockDraw_.cover(blockBytes_);
}

int Connection::beginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  int32_t id = frame->hd.stream_id;
  auto stream = std::make_shared<Stream>(this, id, executor());
  stream->Req.Version = 20;
  stream->Req.RemoteAddr = remote_;
  stream->Req.Tls = transport_.tls();
  nghttp2_session_set_stream_user_data(session(), id, stream.get());
  streams_.push_back(std::move(stream));
  return 0;
}

int Connection::header(const nghttp2_frame* frame, const uint8_t* name, std::size_t namelen, const uint8_t* value,
                       std::size_t valuelen, uint8_t) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = find(frame->hd.stream_id);
  if (!s) return 0;
  std::size_t cost = namelen + valuelen + kFieldOverhead;
  // Too large a head resets only its stream.
  if (s->headerBytes() + cost > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (headerBytes_ + cost > kConnectionHeaderBytes) {
    // Heads this large on many streams at once are an attack, not a client.
    // GOAWAY goes out before the connection ends (a callback failure would
    // end it at once, with nothing sent).
    nghttp2_session_terminate_session(session(), NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // The process's heads together are full: this head is refused as a too
  // large one is.
  if (!s->charge(cost)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  headerBytes_ += cost;
  s->addHeader(asView(name, namelen), asView(value, valuelen), frame->headers.cat != NGHTTP2_HCAT_REQUEST);
  return 0;
}

int Connection::frameRecv(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_HEADERS) {
    blockBytes_ = 0;
    blockDraw_.release();
  }
  Stream* s = find(frame->hd.stream_id);
  if (!s) return 0;
  bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->headersDone(endStream);
    if (auto it = held(frame->hd.stream_id); it != streams_.end()) ready_.push_back(*it);
  } else if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && endStream) {
    s->bodyDone();
  }
  return 0;
}

int Connection::dataChunk(uint8_t, int32_t id, const uint8_t* data, std::size_t len) {
  if (Stream* s = find(id)) s->addBody(data, len);
  return 0;
}

int Connection::streamClose(int32_t id, uint32_t) {
  auto it = held(id);
  if (it == streams_.end()) return 0;
  headerBytes_ -= (*it)->headerBytes();
  unconsumed_ += (*it)->closed();
  std::shared_ptr<Stream> last = std::move(*it);  // freed once out of the list
  *it = std::move(streams_.back());
  streams_.pop_back();
  return 0;
}

int Connection::frameSend(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  // The answer is complete while the client is still sending: ask it to
  // stop without error rather than take a body nobody reads.
  Stream* s = find(frame->hd.stream_id);
  if (s && !s->requestEnded())
    nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

// DATA frames as long as the client's windows and frame size allow and a
// stream's buffer holds. Over TLS a frame ends where a record does, so that
// no record carries a frame's last few bytes or the next one's header alone.
ssize_t Connection::frameLength(uint8_t, int32_t, int32_t connectionWindow, int32_t streamWindow,
                                uint32_t maxFrame) {
  std::size_t most = std::min({std::size_t(std::max(connectionWindow, 1)), std::size_t(std::max(streamWindow, 1)),
                               std::size_t(maxFrame), kPiece});
  if (!transport_.tls()) return ssize_t(most);
  // The batch goes out in records from its start: the payload bytes that
  // fill the record this frame's header falls in.
  std::size_t fill = kTlsRecord - (batch_.size() + kFrameHeader) % kTlsRecord;
  if (most <= fill) return ssize_t(most);
  return ssize_t(fill + (most - fill) / kTlsRecord * kTlsRecord);
}

ssize_t Connection::readAnswer(int32_t, uint8_t*, std::size_t len, uint32_t* flags, nghttp2_data_source* source) {
  return static_cast<Stream*>(source->ptr)->readAnswer(len, flags);
}

int Connection::sendData(nghttp2_frame* frame, const uint8_t* head, std::size_t length, nghttp2_data_source* source) {
  // Padding is never chosen here (no padding callback is set).
  if (frame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
  batch_.append(reinterpret_cast<const char*>(head), kFrameHeader);
  if (!static_cast<Stream*>(source->ptr)->takeAnswer(batch_, length)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  // A full batch goes out before more frames are packed.
  return batch_.size() >= kBatch ? NGHTTP2_ERR_PAUSE : 0;
}

// Work the callbacks left for after mem_recv / mem_send returned.
void Connection::settle() {
  if (unconsumed_) {
    nghttp2_session_consume_connection(session(), unconsumed_);
    unconsumed_ = 0;
  }
}

asio::awaitable<void> runStream(std::shared_ptr<Stream> stream, Handler handler) {
  // Reset, or its connection gone, before this turn came.
  if (stream->gone()) co_return;
  co_await runRequest(stream->Req, *stream, *stream, handler);
}

void Connection::startHandlers() {
  for (auto& s : ready_) {
    if (s->gone()) continue;  // reset before its handler could start
    asio::co_spawn(executor(), runStream(std::move(s), handler_), LogEscaped{"http2 stream"});
  }
  ready_.clear();
}

// Wakes the connection's loop when the socket turns readable or writable.
// The loop may have ended meanwhile: the token then points nowhere.
struct Connection::SocketWait {
  std::shared_ptr<Connection*> Alive;
  bool Writable;
  void operator()(const boost::system::error_code&) const {
    if (!Alive || !*Alive) return;
    Connection& c = **Alive;
    // A failed or cancelled wait wakes the loop too: its next read or
    // write meets the failure itself.
    if (Writable) {
      c.writeWaiting_ = false;
      c.socketFull_ = false;
    } else {
      c.readWaiting_ = false;
      c.inputDrained_ = false;
    }
    c.socketWoke_ = true;
    c.wake_.notify();
  }
};

void Connection::awaitSocket(bool writable) {
  bool& waiting = writable ? writeWaiting_ : readWaiting_;
  if (waiting) return;
  if (!alive_) alive_ = std::make_shared<Connection*>(this);
  waiting = true;
  transport_.socket().async_wait(writable ? tcp::socket::wait_write : tcp::socket::wait_read,
                                 SocketWait{alive_, writable});
}

bool Connection::readArrived() {
  // Read into the thread's buffer and handed to nghttp2 before anything
  // else runs: an idle connection keeps no read buffer of its own.
  thread_local std::array<char, kReadSize> scratch;
  // New requests start once what the client has already sent is read: a
  // reset right behind a request (rapid reset) then stops it before its
  // handler costs a lookup or a connection to a target. Past kCatchUpReads
  // reads the handlers start regardless, and reading goes on after.
  for (int reads = 0; reads < kCatchUpReads && nghttp2_session_want_read(session()); ++reads) {
    ReadOutcome got = input_.tryRead(scratch.data(), scratch.size());
    switch (got.What) {
      case ReadOutcome::Kind::Bytes:
        if (nghttp2_session_mem_recv(session(), reinterpret_cast<const uint8_t*>(scratch.data()), got.Bytes) < 0)
          return false;
        settle();
        continue;
      case ReadOutcome::Kind::WaitReadable:
        inputDrained_ = true;
        return true;
      case ReadOutcome::Kind::WaitWritable:
        // TLS must send before it can read on.
        inputDrained_ = true;
        awaitSocket(true);
        return true;
      case ReadOutcome::Kind::Ended:
      case ReadOutcome::Kind::Failed:
        return false;
    }
  }
  return true;
}

bool Connection::writeWanted() {
  for (;;) {
    if (batchSent_ < batch_.size()) {
      util::Error why;
      asio::const_buffer rest = asio::buffer(batch_);
      switch (transport_.sendNow(std::span<const asio::const_buffer>(&rest, 1), batchSent_, why)) {
        case ClientTransport::Sent::All:
          break;
        case ClientTransport::Sent::Failed:
          return false;
        case ClientTransport::Sent::WaitWritable:
          socketFull_ = true;
          awaitSocket(true);
          return true;
        case ClientTransport::Sent::WaitReadable:
          socketFull_ = true;
          awaitSocket(false);
          return true;
      }
    }
    batch_.clear();
    batchSent_ = 0;
    settle();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session(), &data);
      if (n < 0) return false;
      if (n == 0) break;
      batch_.append(reinterpret_cast<const char*>(data), std::size_t(n));
      if (batch_.size() >= kBatch) break;
    }
    if (!batch_.empty()) {
      framesPacked_ = true;
      continue;
    }
    // Nothing more to send: what a burst grew the batch to goes back.
    if (batch_.capacity() > kKeepBatch) std::string().swap(batch_);
    return true;
  }
}

void Connection::sendFromWriter() {
  // A socket that took nothing more wakes the loop when it does.
  if (socketFull_) return;
  if (!writeWanted()) return wakeWriter();  // the loop meets the failure
  // Whether the connection is over stays the loop's to decide.
  if (!nghttp2_session_want_read(session()) && !nghttp2_session_want_write(session())) wakeWriter();
}

// One loop per connection does everything in turn: reads what has arrived,
// starts the handlers of the requests it completed, sends what nghttp2 has,
// and waits on one event that the socket's waits and the streams' writers
// wake. Once nothing has been open, queued or unread for a while (at once
// before the first request), it parks the connection and ends.
asio::awaitable<void> Connection::serve(std::unique_ptr<Connection> self) {
  for (;;) {
    if (!inputDrained_ && !readArrived()) break;
    startHandlers();
    if (!socketFull_ && !writeWanted()) break;
    bool reading = nghttp2_session_want_read(session());
    bool sending = socketFull_ || nghttp2_session_want_write(session()) || unconsumed_;
    if (!reading && !sending) break;
    if (!inputDrained_ && reading) {
      // The reads stopped at their bound: the handlers they started get a
      // turn before reading goes on.
      co_await asio::post(executor(), asio::use_awaitable);
      continue;
    }
    bool idle = reading && !sending && streams_.empty() && !writeWaiting_;
    // Before its first request a connection parks at once: most that idle
    // then are a browser's spare one, and may stay so for minutes.
    if (idle && (parkWanted_ || lastRequestId_ < 0)) {
      park(std::move(self));  // this may be gone now
      co_return;
    }
    parkWanted_ = false;
    if (!idle) {
      idleInLoop_ = false;
    } else if (!idleInLoop_) {
      idleInLoop_ = true;
      if (!sweep_) sweep_ = &IdleSweep::of(executor());
      sweep_->fellIdle(*this);
    }
    if (reading) awaitSocket(false);
    if (!socketFull_ && sending) continue;
    socketWoke_ = false;
    co_await wake_.wait();
    if (!socketWoke_) {
      // Woken by a stream: once more round the event loop before taking
      // the frames, so the answers that complete in this turn share one
      // TLS write.
      co_await asio::post(executor(), asio::use_awaitable);
    }
  }
  // Whatever still runs of the handlers learns that its client has gone.
  for (auto& s : streams_) s->closed();
  streams_.clear();
  ready_.clear();
  headerBytes_ = 0;
  end();
}

void Connection::park(std::unique_ptr<Connection> self) {
  parkWanted_ = false;
  idleInLoop_ = false;
  if (sweepSlot_ != kUnswept) sweep_->remove(*this);
  // nghttp2's frame buffer holds nothing queued.
  if (framesPacked_) memory_.releaseIdle();
  framesPacked_ = false;
  std::string().swap(batch_);
  std::vector<std::shared_ptr<Stream>>().swap(streams_);
  std::vector<std::shared_ptr<Stream>>().swap(ready_);
  input_.releaseIfEmpty();
  // The input's wait takes over from the loop's own: a wait for
  // readability still with the event loop goes, and what it would wake
  // finds nothing.
  if (readWaiting_) {
    boost::system::error_code ignored;
    transport_.socket().cancel(ignored);
    readWaiting_ = false;
  }
  if (alive_) {
    *alive_ = nullptr;
    alive_.reset();
  }
  ClientInput::park(std::move(self), input_);
}

void Connection::wake(std::unique_ptr<Parked> self) {
  std::unique_ptr<Connection> conn(static_cast<Connection*>(self.release()));
  inputDrained_ = false;
  // Posted rather than started here: this may run inside park, and a client
  // that keeps sending would nest loop in loop.
  asio::post(executor(), [conn = std::move(conn)]() mutable {
    Connection& c = *conn;
    asio::co_spawn(c.executor(), c.serve(std::move(conn)), LogEscaped{"connection"});
  });
}

void IdleSweep::fellIdle(Connection& c) {
  if (c.sweepSlot_ != Connection::kUnswept) {
    idle_[c.sweepSlot_].Tick = ticks_;
    return;
  }
  c.sweepSlot_ = idle_.size();
  idle_.push_back({&c, ticks_});
  if (!timer_) timer_.emplace(c.executor());
  arm();
}

void IdleSweep::remove(Connection& c) {
  drop(c.sweepSlot_);
  if (idle_.empty() && armed_) {
    armed_ = false;
    ++arms_;
    timer_->cancel();
  }
}

void IdleSweep::drop(std::size_t at) {
  Connection* off = idle_[at].Conn;
  idle_[at] = idle_.back();
  idle_[at].Conn->sweepSlot_ = at;
  idle_.pop_back();
  off->sweepSlot_ = Connection::kUnswept;
}

void IdleSweep::shutdown() {
  for (const Entry& e : idle_) e.Conn->sweepSlot_ = Connection::kUnswept;
  idle_.clear();
  timer_.reset();
}

void IdleSweep::arm() {
  if (armed_) return;
  armed_ = true;
  timer_->expires_after(kSweepPeriod);
  timer_->async_wait([this, n = ++arms_](const boost::system::error_code& ec) {
    if (ec || n != arms_) return;  // cancelled
    armed_ = false;
    sweep();
  });
}

void IdleSweep::sweep() {
  ++ticks_;
  for (std::size_t i = 0; i < idle_.size();) {
    Entry e = idle_[i];
    if (!e.Conn->idleInLoop()) {
      // Busy again: back on the list when it next falls idle.
      drop(i);
    } else if (ticks_ - e.Tick >= 2) {
      // Idle since before the previous tick: a whole period at least.
      drop(i);
      e.Conn->parkSoon();
    } else {
      ++i;
    }
  }
  // With nothing idle, the sweep keeps no timer waiting.
  if (!idle_.empty()) arm();
}

void Connection::end() {
  boost::system::error_code ec;
  transport_.socket().shutdown(tcp::socket::shutdown_send, ec);
  transport_.close();
}

// ---- Stream ----

void Stream::addHeader(std::string_view name, std::string_view value, bool trailer) {
  if (trailer) {
    inTrailers_.add(name, value);
    return;
  }
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") Req.Method = value;
    else if (name == ":path") Req.Target = value;
    else if (name == ":authority") Req.HostValue = value;
    return;
  }
  if (name == "host") {
    if (Req.HostValue.empty()) Req.HostValue = value;
    return;
  }
  if (name == "cookie") {
    // HTTP/2 may split the cookie into several fields; HTTP/1 wants one.
    if (!cookies_.empty()) cookies_ += "; ";
    cookies_ += value;
    return;
  }
  Req.Fields.add(name, value);
}

void Stream::headersDone(bool endStream) {
  if (!cookies_.empty()) {
    Req.Fields.add("cookie", cookies_);
    std::string().swap(cookies_);
  }
  if (endStream) {
    inEnded_ = true;
    declared_ = 0;
    return;
  }
  for (const auto& f : Req.Fields) {
    if (f.Name != "content-length") continue;
    // nghttp2 has checked the value is digits and will hold the body to it.
    std::uint64_t n = 0;
    for (char c : f.Value) n = n * 10 + std::uint64_t(c - '0');
    declared_ = n;
    break;
  }
}

void Stream::addBody(const uint8_t* data, std::size_t len) {
  // Bytes already read are dropped when the new ones would not fit, and
  // only once they are half the buffer or more: each byte is moved at most
  // once on average, however far ahead of the handler the client sends.
  if (inOff_ > 0 && in_.size() + len > in_.capacity() && inOff_ >= in_.size() / 2) {
    in_.erase(0, inOff_);
    inOff_ = 0;
  }
  in_.append(reinterpret_cast<const char*>(data), len);
  countIn();
  inSignal_.notify();
}

void Stream::countIn() {
  if (!conn_) return;
  conn_->recountBody(inCounted_, in_.capacity());
  inCounted_ = in_.capacity();
}

std::size_t Stream::closed() {
  std::size_t unread = in_.size() - inOff_;
  in_.clear();
  in_.shrink_to_fit();
  inOff_ = 0;
  countIn();
  out_.clear();
  out_.shrink_to_fit();
  outOff_ = 0;
  conn_ = nullptr;
  gone_.clientLeft();
  inSignal_.notify();
  outSignal_.notify();
  return unread;
}

asio::awaitable<util::Result<std::size_t>> Stream::read(asio::mutable_buffer buf) {
  for (;;) {
    if (inOff_ < in_.size()) {
      std::size_t n = std::min(buf.size(), in_.size() - inOff_);
      std::memcpy(buf.data(), in_.data() + inOff_, n);
      inOff_ += n;
      if (inOff_ == in_.size()) {
        in_.clear();
        inOff_ = 0;
        if (in_.capacity() > kKeepBody && (inEnded_ || !conn_ || conn_->bodyBuffers() > kConnectionWindow)) {
          std::string().swap(in_);
          countIn();
        }
      }
      if (conn_) conn_->consumed(id_, n);
      co_return n;
    }
    if (inEnded_) co_return std::size_t(0);
    if (gone() || !conn_) co_return goneError();
    bool woken = co_await inSignal_.wait();
    if (!woken) co_return abortedError();
  }
}

void Stream::submitHead() {
  std::size_t pending = out_.size() - outOff_;
  completeHead(fields_, std::string_view(out_).substr(outOff_, std::min(pending, kSniffBytes)));
  headFields_ = std::move(fields_);
  fields_.clear();
  auto [end, ec] = std::to_chars(statusText_, statusText_ + sizeof statusText_, status_);
  (void)ec;  // an int always fits
  std::vector<nghttp2_nv>& nva = scratchNv();
  nva.push_back(makeNv(":status", std::string_view(statusText_, std::size_t(end - statusText_)), kNoCopy));
  appendFields(nva, headFields_, kNoCopy);
  headSubmitted_ = true;
  bool bodyless = finished_ && pending == 0 && outTrailers_.empty();
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = sessionSetup().readCallback();
  if (nghttp2_submit_response(conn_->session(), id_, nva.data(), nva.size(), bodyless ? nullptr : &provider) != 0)
    nghttp2_submit_rst_stream(conn_->session(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
  conn_->wakeWriter();
}

void Stream::resumeData() {
  if (!deferred_) return;
  deferred_ = false;
  nghttp2_session_resume_data(conn_->session(), id_);
}

void Stream::pushOut() {
  resumeData();
  conn_->wakeWriter();
}

void Stream::sendOut() {
  resumeData();
  conn_->sendFromWriter();
}

ssize_t Stream::readAnswer(std::size_t len, uint32_t* flags) {
  std::size_t pending = out_.size() - outOff_;
  // A short tail waits for what the handler writes next, unless flushed.
  if (!finished_ && (pending == 0 || (pending < kHoldBelow && !flushWanted_))) {
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(len, pending);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (finished_ && n == pending) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!outTrailers_.empty()) {
      std::vector<nghttp2_nv> nva;
      nva.reserve(outTrailers_.size());
      appendFields(nva, outTrailers_);
      if (nghttp2_submit_trailer(conn_->session(), id_, nva.data(), nva.size()) == 0)
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
  }
  return ssize_t(n);
}

bool Stream::takeAnswer(std::string& into, std::size_t n) {
  if (out_.size() - outOff_ < n) return false;
  into.append(out_, outOff_, n);
  outOff_ += n;
  if (outOff_ == out_.size()) {
    out_.clear();
    outOff_ = 0;
    flushWanted_ = false;
  }
  if (n > 0) outSignal_.notify();
  return true;
}

asio::awaitable<util::Result<void>> Stream::write(asio::const_buffer data, bool flush) {
  auto p = static_cast<const char*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    if (!open()) co_return goneError();
    std::size_t pending = out_.size() - outOff_;
    if (pending >= kPiece) {
      // Full: the head must go now, and the client's pace sets ours.
      if (!headSubmitted_) {
        submitHead();
      } else {
        sendOut();
        if (out_.size() - outOff_ < kPiece) continue;  // the socket took some
      }
      bool woken = co_await outSignal_.wait();
      if (!woken) co_return abortedError();
      continue;
    }
    if (outOff_ > 0) {
      out_.erase(0, outOff_);
      outOff_ = 0;
    }
    std::size_t n = std::min(kPiece - pending, left);
    out_.append(p, n);
    p += n;
    left -= n;
  }
  if (!open()) co_return goneError();
  if (flush) flushWanted_ = true;
  std::size_t pending = out_.size() - outOff_;
  if (!headSubmitted_) {
    if (flush || pending >= kSniffBytes) submitHead();
  } else if (pending >= kHoldBelow) {
    sendOut();
  } else if (flush) {
    // Small pieces wait for the loop's turn: the answers that end in this
    // turn of the event loop share one write.
    pushOut();
  }
  co_return util::Result<void>();
}

asio::awaitable<util::Result<void>> Stream::flush() {
  if (!open()) co_return goneError();
  flushWanted_ = true;
  if (!headSubmitted_) submitHead();
  else pushOut();
  co_return util::Result<void>();
}

void Stream::endAnswer(HeaderFields trailers) {
  finished_ = true;
  outTrailers_ = std::move(trailers);
  if (!headSubmitted_) submitHead();
  else pushOut();
}

asio::awaitable<util::Result<void>> Stream::finish(HeaderFields trailers) {
  if (finished_ && !cut_) co_return util::Result<void>();
  if (!open()) co_return goneError();
  endAnswer(std::move(trailers));
  co_return util::Result<void>();
}

void Stream::cut() {
  if (!conn_ || gone() || cut_) return;
  cut_ = true;
  nghttp2_submit_rst_stream(conn_->session(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
  conn_->wakeWriter();
}

}  // namespace

asio::awaitable<void> serveHttp2(ClientTransport transport, Handler handler, std::string remoteAddr) {
  bool adequate = !transport.tls() || transport.session().fitForHttp2();
  auto conn = std::make_unique<Connection>(std::move(transport), std::move(handler), std::move(remoteAddr));
  if (!conn->start(adequate)) {
    conn->end();
    co_return;
  }
  Connection& c = *conn;
  co_await c.serve(std::move(conn));
}

asio::awaitable<void> serveHttp2Cleartext(tcp::socket socket, Handler handler, std::string remoteAddr) {
  return serveHttp2(ClientTransport(std::move(socket)), std::move(handler), std::move(remoteAddr));
}

}  // namespace tarnwell::proxy
