/*
 * Builds one HTTP/1 answer at a time and sends it over the attached transport. begin() puts an
 * answer in Held, startAnswer() moves it to HeadOut once the framing is chosen, and finish() ends
 * it. Body bytes gather in hold_ until the head is built and in out_ after that. tryOut() sends
 * what it can without waiting, and writeRest() waits for what is left. A failed send sets
 * stopped_, which refuses later output, while closeAfter_ only tells the owner not to reuse the
 * connection.
 */
#include "proxy/server/http1_writer.h"

#include "proxy/server/response_head.h"
#include "util/text.h"

#include <array>
#include <cassert>

namespace tarnwell::proxy {
namespace {

// Answer bytes are gathered up to this size before they go to the socket,
// and a head waits for this much body to guess a Content-Type from.
constexpr std::size_t kOutLimit = 32 * 1024;
// Buffer capacity a connection keeps from one answer to the next; what one
// answer grew beyond it goes back.
constexpr std::size_t kKeepBetween = 16 * 1024;

// clear() keeps the capacity, so only the swap with a fresh string gives memory back: a buffer
// grown to 40 KB is freed, one of 10 KB stays for the next answer.
void keepWithin(std::string& s, std::size_t bytes = kKeepBetween) {
  s.clear();
  if (s.capacity() > bytes) std::string().swap(s);
}

}  // namespace

// stopped_ is left alone here. Only attach() clears it, so a connection whose send failed stays
// stopped whatever answer is begun on it.
void Http1Writer::begin(const AnswerFacts& facts) {
  assert(transport_ && !interimWriting_);
  facts_ = facts;
  state_ = AnswerState::Held;
  status_ = 200;
  fields_.recycle(kKeepBetween);
  framing_ = FramingChoice{};
  bodySent_ = 0;
  closeAfter_ = false;
  keepWithin(out_);
  keepWithin(hold_);
}

void Http1Writer::trim(std::size_t bytes) {
  fields_.recycle(bytes);
  keepWithin(out_, bytes);
  keepWithin(hold_, bytes);
}

// Calls may repeat while the head is held, the last one winning. Once the head is built, a new
// status or new fields are silently ignored.
void Http1Writer::setHead(int status, HeaderFields fields) {
  if (state_ != AnswerState::Held) return;
  status_ = status;
  fields_ = std::move(fields);
}

// Runs once per answer and only fills out_; the caller must send it afterwards.
void Http1Writer::startAnswer(bool finishing, bool trailers) {
  assert(state_ == AnswerState::Held);
  state_ = AnswerState::HeadOut;
  FramingFields ff = takeFramingFields(fields_);
  FramingInput in;
  in.Status = status_;
  in.HeadRequest = facts_.HeadRequest;
  in.Http11 = facts_.Http11;
  in.KeepAlive = facts_.KeepAlive;
  in.Declared = ff.Declared;
  in.ConnectionClose = ff.ConnectionClose;
  in.Finishing = finishing;
  // Counted before hold_ can be cleared below, so the framing choice sees how much body was really
  // held.
  in.HeldBytes = hold_.size();
  in.Trailers = trailers;
  framing_ = chooseFraming(in);
  if (framing_.CloseAfter) closeAfter_ = true;
  if (!framing_.BodyGoes) hold_.clear();
  completeHead(fields_, std::string_view(hold_).substr(0, kSniffBytes));
  out_.reserve(out_.size() + hold_.size() + 32);
  writeAnswerHead(out_, status_, fields_, framing_, facts_.Http11, ff.ConnectionClose);
  if (!hold_.empty()) {
    std::string_view held = hold_;
    // With 10 bytes declared and 15 held, the first 10 go out, bodySent_ becomes 10 and the
    // connection closes after the answer.
    if (framing_.Framing == AnswerFraming::Length && held.size() > framing_.ContentLength) {
      held = held.substr(0, framing_.ContentLength);
      closeAfter_ = true;
    }
    bodySent_ = held.size();
    appendBody(out_, framing_.Framing, held);
    hold_.clear();
  }
}

// When unsettled, out_ is kept whole and Done counts across out_ followed by extra. With 200 bytes
// in out_ and 1000 in extra, a Done of 700 means out_ went, and 500 bytes of extra.
Http1Writer::Attempt Http1Writer::tryOut(std::string_view extra) {
  if (stopped_) return {true, stoppedError(), 0};
  if (out_.empty() && extra.empty()) return {true, util::Result<void>{}, 0};
  // "100 Continue" is on its way: the answer comes after it, not inside it.
  if (interimWriting_) return {false, util::Result<void>{}, 0};
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(extra.data(), extra.size())};
  std::size_t done = 0;
  util::Error why;
  switch (transport_->sendNow(bufs, done, why)) {
    case ClientTransport::Sent::All:
      out_.clear();
      return {true, util::Result<void>{}, 0};
    case ClientTransport::Sent::Failed:
      stopped_ = true;
      out_.clear();
      return {true, std::move(why), 0};
    case ClientTransport::Sent::WaitWritable:
    case ClientTransport::Sent::WaitReadable:
      break;
  }
  return {false, util::Result<void>{}, done};
}

// extra is a view and is not copied, so its bytes must stay in place until this completes.
asio::awaitable<util::Result<void>> Http1Writer::writeOut(std::string_view extra) {
  Attempt now = tryOut(extra);
  if (now.Settled) co_return std::move(now.Outcome);
  co_return co_await writeRest(extra, now.Done);
}

asio::awaitable<util::Result<void>> Http1Writer::writeRest(std::string_view extra, std::size_t done) {
  while (interimWriting_) co_await interimDone_.wait();
  // What went already is skipped: the same bytes are still where they were.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(extra.data(), extra.size())};
  auto sent = co_await transport_->writeAll(bufs, done);
  // Cleared on failure too: part of it may have gone, and stopped_ keeps anything from following.
  out_.clear();
  if (!sent) stopped_ = true;
  co_return sent;
}

asio::awaitable<util::Result<void>> Http1Writer::write(asio::const_buffer data, bool flushNow) {
  if (stopped_ || state_ == AnswerState::Finished) co_return util::Error("http: write after the answer ended");
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  if (state_ == AnswerState::Held) {
    // A HEAD answer's body is dropped here, so its size never forces the head out; a flush or
    // finish() does.
    if (!facts_.HeadRequest) hold_.append(bytes);
    if (hold_.size() < kOutLimit && !flushNow) co_return util::Result<void>{};
    startAnswer(false, false);
    co_return co_await writeOut();
  }
  // Success, so a handler can write its body as usual although none of it is sent.
  if (!bodyGoes()) co_return util::Result<void>{};
  if (framing_.Framing == AnswerFraming::Length) {
    // Cannot wrap, because bodySent_ is kept within the declared length. With 100 declared and 90
    // sent, a 25-byte write has room for 10: those go out and the caller gets an error.
    std::uint64_t room = framing_.ContentLength - bodySent_;
    if (bytes.size() > room) {
      // Only closing tells the client that the answer it got is all there is.
      bodySent_ += room;
      closeAfter_ = true;
      appendBody(out_, AnswerFraming::Length, bytes.substr(0, room));
      co_await writeOut();
      co_return util::Error("http: wrote more than the declared Content-Length");
    }
  }
  bodySent_ += bytes.size();
  // Chunked pieces always take the copying path, where appendBody() frames them. Otherwise 30 KB
  // queued plus a 4 KB piece passes the limit, and both go in one send.
  if (framing_.Framing != AnswerFraming::Chunked && out_.size() + bytes.size() > kOutLimit) {
    // A large piece goes straight from the caller's buffer, not copied.
    co_return co_await writeOut(bytes);
  }
  appendBody(out_, framing_.Framing, bytes);
  if (flushNow || out_.size() >= kOutLimit) co_return co_await writeOut();
  co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> Http1Writer::flush() {
  if (stopped_) co_return stoppedError();
  if (state_ == AnswerState::Held) startAnswer(false, false);
  co_return co_await writeOut();
}

asio::awaitable<util::Result<void>> Http1Writer::finish(HeaderFields trailers) {
  // Tested before stopped_, so finishing twice succeeds even if the connection has stopped since.
  if (state_ == AnswerState::Finished) co_return util::Result<void>{};
  if (stopped_) co_return stoppedError();
  if (state_ == AnswerState::Held) startAnswer(true, !trailers.empty());
  // Set before anything is sent, so a write() arriving while the last bytes wait for the socket is
  // refused.
  state_ = AnswerState::Finished;
  if (framing_.Framing == AnswerFraming::Chunked) appendLastChunk(out_, trailers);
  if (framing_.Framing == AnswerFraming::Length && bodyGoes() && bodySent_ < framing_.ContentLength) {
    // Fewer bytes than declared: only closing tells the client.
    closeAfter_ = true;
  }
  // Most answers end here and go out at once: no coroutine below this one.
  Attempt now = tryOut({});
  if (now.Settled) co_return std::move(now.Outcome);
  co_return co_await writeRest({}, now.Done);
}

asio::awaitable<util::Result<void>> Http1Writer::writeInterim(std::string_view bytes) {
  if (stopped_) co_return stoppedError();
  // While this is true, tryOut() sends nothing and writeRest() waits, so answer bytes queue in
  // out_ instead of landing inside the interim response.
  interimWriting_ = true;
  auto sent = co_await transport_->writeAll(asio::buffer(bytes.data(), bytes.size()));
  interimWriting_ = false;
  // The flag must drop first, since a woken writeRest() tests it again and would go back to
  // waiting.
  interimDone_.notify();
  if (!sent) stopped_ = true;
  co_return sent;
}

// Leaves state_ and out_ untouched, so the connection cannot count as reusable afterwards; serve()
// closes it.
asio::awaitable<util::Result<void>> Http1Writer::writeRaw(std::string_view bytes) {
  if (stopped_) co_return stoppedError();
  auto sent = co_await transport_->writeAll(asio::buffer(bytes.data(), bytes.size()));
  if (!sent) stopped_ = true;
  co_return sent;
}

bool Http1Writer::takesPipe() const {
  if (transport_->tls() || stopped_ || state_ == AnswerState::Finished) return false;
  if (state_ == AnswerState::HeadOut) return framing_.Framing == AnswerFraming::Length && bodyGoes();
  // The head goes out when the pipe is first used: only where it will carry
  // a declared length and needs no more body to be complete.
  if (facts_.HeadRequest || status_ / 100 == 1 || status_ == 204 || status_ == 304) return false;
  bool declared = false, typed = false;
  for (const auto& f : fields_) {
    declared = declared || util::iequals(f.Name, "Content-Length");
    typed = typed || util::iequals(f.Name, "Content-Type") || util::iequals(f.Name, "Content-Encoding");
  }
  // Without a type or encoding field, the head still needs body bytes to guess from, so the pipe
  // is refused until hold_ has kSniffBytes.
  return declared && (typed || hold_.size() >= kSniffBytes);
}

asio::awaitable<util::Result<std::size_t>> Http1Writer::moveFromPipe(int pipeFd, std::size_t n) {
  if (stopped_ || state_ == AnswerState::Finished) co_return util::Error("http: write after the answer ended");
  if (state_ == AnswerState::Held) startAnswer(false, false);
  // Spliced bytes bypass out_, so the head and any queued body must leave first or the piped bytes
  // would overtake them.
  if (!out_.empty()) {
    if (auto r = co_await writeOut(); !r) co_return r.error();
  }
  if (framing_.Framing != AnswerFraming::Length || !bodyGoes()) {
    co_return util::Error("http: the answer's framing takes no piped body");
  }
  // With 1000 bytes declared and 900 sent, a request for 4096 moves at most 100; once the length
  // is reached, the result is 0.
  n = std::size_t(std::min<std::uint64_t>(n, framing_.ContentLength - bodySent_));
  if (n == 0) co_return std::size_t{0};
  auto moved = co_await transport_->spliceFrom(pipeFd, n);
  if (!moved) {
    stopped_ = true;
    co_return moved.error();
  }
  bodySent_ += *moved;
  co_return *moved;
}

}  // namespace tarnwell::proxy
