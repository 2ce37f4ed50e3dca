// The answer side of an HTTP/1 connection: the head held back until body
// bytes (to guess a Content-Type from), a flush or the end; the framing
// chosen once; body bytes gathered into few writes; a long body of declared
// length spliced from a pipe; "100 Continue" kept apart from the answer.
// Every byte the connection sends goes through here.
#pragma once

#include "proxy/exchange.h"
#include "proxy/server/client_transport.h"
#include "proxy/server/http1_answer.h"
#include "util/async.h"

#include <cstdint>
#include <string>

namespace tarnwell::proxy {

// How far one answer has got.
enum class AnswerState {
  Held,      // the head is set (or not yet) and kept back with the first body bytes
  HeadOut,   // the head is built and queued or sent; body bytes follow it
  Finished,  // the whole answer is queued or sent
};

// What of the request the answer's framing depends on.
struct AnswerFacts {
  bool HeadRequest = false;
  bool Http11 = true;
  bool KeepAlive = true;  // the request allows another one after it
};

class Http1Writer {
 public:
  explicit Http1Writer(const asio::any_io_executor& ex) : interimDone_(ex) {}
  Http1Writer(const Http1Writer&) = delete;
  Http1Writer& operator=(const Http1Writer&) = delete;

  // The connection the answers go to from now on.
  void attach(ClientTransport& transport) {
    transport_ = &transport;
    stopped_ = false;
  }
  // A new answer; the buffers stay, within what a connection keeps.
  void begin(const AnswerFacts& facts);
  // Gives back what the buffers grew to beyond `bytes` each.
  void trim(std::size_t bytes);

  // ResponseSink's calls, for the exchange to pass on.
  void setHead(int status, HeaderFields fields);
  asio::awaitable<util::Result<void>> write(asio::const_buffer data, bool flush);
  asio::awaitable<util::Result<void>> flush();
  asio::awaitable<util::Result<void>> finish(HeaderFields trailers);

  // "HTTP/1.1 100 Continue" before the answer; answer bytes wait for it.
  asio::awaitable<util::Result<void>> writeInterim(std::string_view bytes);
  // A whole answer of the server's own (a refusal), outside any framing.
  asio::awaitable<util::Result<void>> writeRaw(std::string_view bytes);

  // Whether the rest of the body could go through a pipe: a plain
  // connection, an answer of declared length whose head needs no more body
  // to be complete.
  bool takesPipe() const;
  asio::awaitable<util::Result<std::size_t>> moveFromPipe(int pipeFd, std::size_t n);

  AnswerState state() const { return state_; }
  bool headOut() const { return state_ != AnswerState::Held; }
  // True once something about this answer means the connection must close
  // after it (the request or handler asked, the framing ends at the close,
  // or the body did not match its declared length).
  bool closeAfter() const { return closeAfter_; }
  // Stops everything: the connection is closing or handed over.
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  // Chooses the framing and puts the head, and the body held with it, into out_.
  void startAnswer(bool finishing, bool trailers);
  // One try at sending out_, then `extra`, without waiting: settled when all
  // went or the connection failed; otherwise `Done` bytes went.
  struct Attempt {
    bool Settled = false;
    util::Result<void> Outcome;
    std::size_t Done = 0;
  };
  Attempt tryOut(std::string_view extra);
  // Sends out_, then `extra`, waiting for the socket where it must.
  asio::awaitable<util::Result<void>> writeOut(std::string_view extra = {});
  // What sendNow could not send, with the waits it needs.
  asio::awaitable<util::Result<void>> writeRest(std::string_view extra, std::size_t done);
  bool bodyGoes() const { return framing_.BodyGoes && framing_.Framing != AnswerFraming::None; }
  util::Error stoppedError() const { return util::Error("http: connection closed"); }

  ClientTransport* transport_ = nullptr;
  AnswerFacts facts_;
  AnswerState state_ = AnswerState::Held;
  int status_ = 200;
  HeaderFields fields_;
  FramingChoice framing_;  // once the head is out
  std::uint64_t bodySent_ = 0;
  bool closeAfter_ = false;
  bool stopped_ = false;
  bool interimWriting_ = false;  // true while "100 Continue" is being written
  util::Event interimDone_;
  std::string out_;   // answer bytes not yet written
  std::string hold_;  // body bytes held back with the head
};

}  // namespace tarnwell::proxy
