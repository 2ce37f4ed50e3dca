// A streaming gzip decoder: compressed pieces in, bounded decoded pieces out,
// never the whole body in memory. Concatenated gzip members decode as one.
#pragma once

#include "util/result.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace tarnwell::proxy {

class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // The next compressed piece; it must stay alive until needsInput().
  void setInput(std::string_view in);
  // Whether the current piece has been used up.
  bool needsInput() const;
  // Decodes into `out`, returning how many bytes it filled (0 when it needs
  // more input). Corrupt data is an error.
  util::Result<std::size_t> read(std::span<char> out);
  // At the end of the compressed body: an error when it stopped in the
  // middle of a member.
  util::Result<void> finish() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tarnwell::proxy
