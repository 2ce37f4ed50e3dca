// TLS 1.3 records once the handshake is over. OpenSSL runs the handshake;
// a connection that agreed on TLS 1.3 then hands its traffic secrets here
// and OpenSSL's connection object, about 10 KiB held for the connection's
// whole life, is freed. An idle connection keeps only its secrets, keys and
// record numbers: cipher contexts and buffers exist while bytes are in
// flight. Every cryptographic step is OpenSSL's (the AEAD ciphers and the
// key schedule's HKDF-Expand-Label); this file only frames records.
//
// After the handshake a client may send application data, alerts and
// KeyUpdate; anything else ends the connection with an alert, as OpenSSL
// would end it.
#pragma once

#include "proxy/server/tls_step.h"

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarnwell::proxy {

// The record protections TLS 1.3 suites use, by the suites OpenSSL offers
// by default.
enum class TlsAead : std::uint8_t { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

// One direction's application traffic secret (the suite's hash length).
struct TrafficSecret {
  std::array<unsigned char, 48> Bytes{};
  std::size_t Size = 0;
};

class TlsRecords {
 public:
  // Records on socket `fd` from the handshake's outcome: the protection,
  // both traffic secrets, and how many records each side has already
  // protected with them. Empty when the keys cannot be derived.
  static std::unique_ptr<TlsRecords> start(int fd, TlsAead aead, const TrafficSecret& client,
                                           const TrafficSecret& server, std::uint64_t readRecords,
                                           std::uint64_t writtenRecords);
  ~TlsRecords();
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  // Up to `n` bytes of application data into `p`; `moved` says how many.
  TlsStep read(char* p, std::size_t n, std::size_t& moved);
  // Protects and sends `n` bytes at `p`, as many records as it takes (up to
  // a batch); `moved` says how many were taken. After WantWrite the records
  // made are kept, and the same bytes must be offered again: the call that
  // sends the rest says they were taken.
  TlsStep write(const char* p, std::size_t n, std::size_t& moved);
  // close_notify, if the socket takes it now (nobody waits for it).
  TlsStep sendCloseNotify();
  // A read would give bytes or an end without the socket turning readable.
  bool holdsDecrypted() const;
  // Between exchanges: gives back the cipher contexts when no bytes are in
  // flight either way.
  void rest();

  const std::string& failure() const { return failure_; }

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  struct Direction {
    TrafficSecret Secret;
    std::array<unsigned char, 32> Key{};
    std::array<unsigned char, 12> Iv{};
    std::uint64_t Records = 0;  // protected with this key so far
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> Ctx;
  };
  // Bytes kept between calls: decrypted bytes not yet taken, then received
  // bytes not yet decrypted. Allocated only while either is there.
  struct Held {
    std::unique_ptr<unsigned char[]> Bytes;
    std::size_t PlainAt = 0, PlainEnd = 0, End = 0;
  };

  TlsRecords(int fd, TlsAead aead) : fd_(fd), aead_(aead) {}
  bool deriveKeys(Direction& d);
  bool nextSecret(Direction& d);
  EVP_CIPHER_CTX* cipher(Direction& d, bool encrypt);
  // A record of `type` carrying `n` bytes, written at `out`; its size, or 0.
  std::size_t seal(unsigned char type, const unsigned char* p, std::size_t n, unsigned char* out);
  // Decrypts the whole record at `rec` in place; the inner content's length
  // and type, or nullopt (failure_ set).
  struct Inner {
    std::size_t Size;
    unsigned char Type;
  };
  std::optional<Inner> open(unsigned char* rec, std::size_t bodySize);
  bool takeKeyUpdates(const unsigned char* p, std::size_t n);
  void hold(const unsigned char* plain, std::size_t plainSize, const unsigned char* raw, std::size_t rawSize);
  TlsStep fail(int reason, unsigned char alert);
  TlsStep flushPending(std::size_t& sent);

  int fd_;
  TlsAead aead_;
  Direction read_, write_;
  Held held_;
  // Records made and not yet all sent, and how many offered bytes they hold.
  std::unique_ptr<unsigned char[]> pending_;
  std::size_t pendingAt_ = 0, pendingEnd_ = 0, pendingTaken_ = 0;
  bool owesKeyUpdate_ = false;    // the client asked for ours
  std::optional<TlsStep> ended_;  // Closed or Failed, once seen
  std::string failure_;
};

}  // namespace tarnwell::proxy
