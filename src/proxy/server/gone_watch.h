// The front ends' side of the client-gone contract (exchange.h): a
// departure is reported by a call posted to the connection's executor, and a
// posted call that finds its watch ended (unwatched, replaced, or the front
// end freed) does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace tarnwell::proxy {

class GoneWatch {
 public:
  explicit GoneWatch(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;
  // Whatever call is still queued finds no state and does nothing.
  ~GoneWatch() = default;

  // Starts (or replaces) the watch; a client already known gone is reported
  // on the next turn of the event loop.
  void watch(std::function<void()> onGone) {
    if (!state_) state_ = std::make_shared<State>();
    ++state_->Generation;
    state_->OnGone = std::move(onGone);
    if (left_ && state_->OnGone) postCall();
  }
  // After this no call of the ended watch runs.
  void unwatch() {
    if (!state_) return;
    ++state_->Generation;
    state_->OnGone = nullptr;
  }
  bool watching() const { return state_ && state_->OnGone; }

  // The front end has seen the client go.
  void clientLeft() {
    if (left_) return;
    left_ = true;
    if (watching()) postCall();
  }
  bool left() const { return left_; }
  // Starts over for another connection: no watch, nobody gone. A call
  // still queued for the old watch finds it ended.
  void reset() {
    unwatch();
    left_ = false;
  }

 private:
  struct State {
    std::function<void()> OnGone;
    std::uint64_t Generation = 0;
  };

  void postCall() {
    boost::asio::post(ex_, [weak = std::weak_ptr<State>(state_), generation = state_->Generation] {
      auto state = weak.lock();
      if (!state || state->Generation != generation || !state->OnGone) return;
      auto onGone = std::move(state->OnGone);
      state->OnGone = nullptr;
      onGone();
    });
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;  // made by the first watch
  bool left_ = false;
};

}  // namespace tarnwell::proxy
