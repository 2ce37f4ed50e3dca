// Large test bodies: deterministic bytes that do not compress, and the
// SHA-256 that tells whether they arrived whole.
#pragma once

#include "../unit/support/gzip.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tarnwell::e2e {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // The digest in lower-case hex; ends the hashing.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Block `seed` of a pattern no compressor shrinks (xorshift).
inline void fillPattern(char* p, std::size_t n, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = char(x);
  }
}

// The first `size` bytes of the pattern as the targets send it, block `i`
// of `block` bytes seeded with `i`: their SHA-256, and the bytes written to
// `file` when one is named.
inline std::string patternDigest(std::size_t size, std::size_t block, const std::string& file = "") {
  Sha256 sha;
  std::ofstream out;
  if (!file.empty()) out.open(file, std::ios::binary);
  std::vector<char> bytes(block);
  for (std::size_t i = 0; i < size / block; ++i) {
    fillPattern(bytes.data(), bytes.size(), i);
    sha.add(bytes.data(), bytes.size());
    if (out.is_open()) out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  return sha.hex();
}

// The SHA-256 of a file's contents.
inline std::string fileDigest(const std::string& path) {
  Sha256 sha;
  std::ifstream f(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (f.read(block.data(), std::streamsize(block.size())) || f.gcount() > 0)
    sha.add(block.data(), std::size_t(f.gcount()));
  return sha.hex();
}

using test_support::gzipOf;

}  // namespace tarnwell::e2e
