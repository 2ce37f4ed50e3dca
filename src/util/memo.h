// The last few results of a pure function of one text, kept per thread:
// every request names one of the same few targets, and parsing the text
// again costs more than the rest of the request's head work.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::util {

template <class V, std::size_t N = 16>
class TextMemo {
 public:
  // The value for `key`, made by `make()` the first time it is asked for.
  // Bounded: past N keys the oldest is forgotten.
  template <class F>
  const V& get(std::string_view key, F&& make) {
    for (const auto& e : entries_) {
      if (e.first == key) return e.second;
    }
    if (entries_.size() < N) {
      entries_.emplace_back(std::string(key), make());
      return entries_.back().second;
    }
    auto& slot = entries_[next_];
    next_ = (next_ + 1) % N;
    slot = {std::string(key), make()};
    return slot.second;
  }

 private:
  std::vector<std::pair<std::string, V>> entries_;
  std::size_t next_ = 0;
};

}  // namespace tarnwell::util
