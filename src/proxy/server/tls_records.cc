#include "proxy/server/tls_records.h"

#include "util/result.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace tarnwell::proxy {
namespace {

constexpr std::size_t kHeader = 5;
constexpr std::size_t kTag = 16;
constexpr std::size_t kMaxPlain = 16 * 1024;
// The longest record body a peer may send (plaintext, padding and tag).
constexpr std::size_t kMaxBody = kMaxPlain + 256;
// Our records: at most a full plaintext, the content type and the tag.
constexpr std::size_t kMaxOurRecord = kHeader + kMaxPlain + 1 + kTag;
// Room for one whole record behind the part of one that waits for the rest.
constexpr std::size_t kReceiveSpace = 2 * (kHeader + kMaxBody);
// Records made per send: half the system calls for long answers, while
// what a full socket leaves with a slow client's connection stays near
// the 17 KiB OpenSSL's write buffer held.
constexpr std::size_t kBatchRecords = 2;
constexpr std::size_t kKeyUpdateRecord = kHeader + 5 + 1 + kTag;
constexpr std::size_t kBatchSpace = kKeyUpdateRecord + kBatchRecords * kMaxOurRecord;
// Records that give no application bytes, one after another, before the
// connection is cut: a stream of them must not hold the thread.
constexpr int kMaxEmptyRecords = 32;

enum ContentType : unsigned char { kAlert = 21, kHandshake = 22, kApplicationData = 23 };
constexpr unsigned char kKeyUpdate = 24;
constexpr unsigned char kCloseNotify = 0;
constexpr unsigned char kUserCanceled = 90;

std::size_t keySize(TlsAead aead) { return aead == TlsAead::Aes128Gcm ? 16 : 32; }
const char* digestName(TlsAead aead) { return aead == TlsAead::Aes256Gcm ? "SHA384" : "SHA256"; }

// Fetched once: a cipher named at each use would be looked up each time.
const EVP_CIPHER* cipherFor(TlsAead aead) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (aead) {
    case TlsAead::Aes128Gcm:
      return aes128;
    case TlsAead::Aes256Gcm:
      return aes256;
    case TlsAead::Chacha20Poly1305:
      return chacha;
  }
  return nullptr;
}

// HKDF-Expand-Label(secret, label, "", size), as the TLS 1.3 key schedule
// defines it.
bool expandLabel(TlsAead aead, const TrafficSecret& secret, const char* label, unsigned char* out,
                 std::size_t size) {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), &EVP_KDF_CTX_free);
  if (!ctx) return false;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  static const char kPrefix[] = "tls13 ";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName(aead)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.Bytes.data()),
                                        secret.Size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, const_cast<char*>(kPrefix), sizeof kPrefix - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, const_cast<char*>(label), std::strlen(label)),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out, size, params) == 1;
}

// OpenSSL's own words for a failure, so that log lines read as they did
// while OpenSSL framed the records.
std::string reasonText(int reason) {
  const char* text = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, reason));
  return text ? text : "tls error " + std::to_string(reason);
}

// The outer type of every protected record is application data, and its
// version the one TLS 1.2 used; the real type is inside.
// A thread's working space, made on first use: threads that never serve TLS
// (and the thread-local block every thread starts with) stay without it.
template <std::size_t Size>
unsigned char* threadSpace() {
  thread_local std::unique_ptr<unsigned char[]> bytes;
  if (!bytes) bytes = std::make_unique_for_overwrite<unsigned char[]>(Size);
  return bytes.get();
}

void putHeader(unsigned char* out, std::size_t body) {
  out[0] = kApplicationData;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<unsigned char>(body >> 8);
  out[4] = static_cast<unsigned char>(body);
}

}  // namespace

std::unique_ptr<TlsRecords> TlsRecords::start(int fd, TlsAead aead, const TrafficSecret& client,
                                              const TrafficSecret& server, std::uint64_t readRecords,
                                              std::uint64_t writtenRecords) {
  if (!cipherFor(aead)) return nullptr;
  std::unique_ptr<TlsRecords> r(new TlsRecords(fd, aead));
  r->read_.Secret = client;
  r->write_.Secret = server;
  if (!r->deriveKeys(r->read_) || !r->deriveKeys(r->write_)) return nullptr;
  r->read_.Records = readRecords;
  r->write_.Records = writtenRecords;
  return r;
}

TlsRecords::~TlsRecords() {
  for (Direction* d : {&read_, &write_}) {
    OPENSSL_cleanse(d->Secret.Bytes.data(), d->Secret.Bytes.size());
    OPENSSL_cleanse(d->Key.data(), d->Key.size());
    OPENSSL_cleanse(d->Iv.data(), d->Iv.size());
  }
}

bool TlsRecords::deriveKeys(Direction& d) {
  d.Ctx.reset();
  return expandLabel(aead_, d.Secret, "key", d.Key.data(), keySize(aead_)) &&
         expandLabel(aead_, d.Secret, "iv", d.Iv.data(), d.Iv.size());
}

bool TlsRecords::nextSecret(Direction& d) {
  TrafficSecret next;
  next.Size = d.Secret.Size;
  if (!expandLabel(aead_, d.Secret, "traffic upd", next.Bytes.data(), next.Size)) return false;
  OPENSSL_cleanse(d.Secret.Bytes.data(), d.Secret.Bytes.size());
  d.Secret = next;
  OPENSSL_cleanse(next.Bytes.data(), next.Bytes.size());
  d.Records = 0;
  return deriveKeys(d);
}

EVP_CIPHER_CTX* TlsRecords::cipher(Direction& d, bool encrypt) {
  if (!d.Ctx) {
    d.Ctx.reset(EVP_CIPHER_CTX_new());
    if (!d.Ctx) return nullptr;
    if (EVP_CipherInit_ex2(d.Ctx.get(), cipherFor(aead_), d.Key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
      d.Ctx.reset();
      return nullptr;
    }
  }
  return d.Ctx.get();
}

namespace {
// The per-record nonce: the IV with the record's number in its last bytes.
std::array<unsigned char, 12> nonceFor(const std::array<unsigned char, 12>& iv, std::uint64_t records) {
  std::array<unsigned char, 12> nonce = iv;
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(records >> (8 * i));
  return nonce;
}
}  // namespace

std::size_t TlsRecords::seal(unsigned char type, const unsigned char* p, std::size_t n, unsigned char* out) {
  assert(n <= kMaxPlain);
  EVP_CIPHER_CTX* c = cipher(write_, true);
  if (!c) return 0;
  std::size_t body = n + 1 + kTag;
  putHeader(out, body);
  auto nonce = nonceFor(write_.Iv, write_.Records);
  int len = 0;
  unsigned char* text = out + kHeader;
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, out, kHeader) != 1)
    return 0;
  if (n > 0 && (EVP_EncryptUpdate(c, text, &len, p, int(n)) != 1 || std::size_t(len) != n)) return 0;
  if (EVP_EncryptUpdate(c, text + n, &len, &type, 1) != 1 || len != 1 || EVP_EncryptFinal_ex(c, text + n + 1, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTag), text + n + 1) != 1)
    return 0;
  ++write_.Records;
  return kHeader + body;
}

std::optional<TlsRecords::Inner> TlsRecords::open(unsigned char* rec, std::size_t bodySize) {
  assert(bodySize > kTag);
  EVP_CIPHER_CTX* c = cipher(read_, false);
  if (!c) {
    fail(ERR_R_INTERNAL_ERROR, SSL_AD_INTERNAL_ERROR);
    return std::nullopt;
  }
  std::size_t textSize = bodySize - kTag;
  unsigned char* text = rec + kHeader;
  auto nonce = nonceFor(read_.Iv, read_.Records);
  int len = 0;
  bool ok = EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, rec, kHeader) == 1 &&
            EVP_DecryptUpdate(c, text, &len, text, int(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTag), text + textSize) == 1 &&
            EVP_DecryptFinal_ex(c, text + textSize, &len) == 1;
  ERR_clear_error();
  if (!ok) {
    fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, SSL_AD_BAD_RECORD_MAC);
    return std::nullopt;
  }
  ++read_.Records;
  // The content type is the last byte that is not padding.
  std::size_t end = textSize;
  while (end > 0 && text[end - 1] == 0) --end;
  if (end == 0) {
    fail(SSL_R_UNEXPECTED_MESSAGE, SSL_AD_UNEXPECTED_MESSAGE);
    return std::nullopt;
  }
  if (end - 1 > kMaxPlain) {
    fail(SSL_R_DATA_LENGTH_TOO_LONG, SSL_AD_RECORD_OVERFLOW);
    return std::nullopt;
  }
  return Inner{end - 1, text[end - 1]};
}

// Post-handshake messages a client may send: only KeyUpdate, whole, and
// last in its record (the next record is under the new key).
bool TlsRecords::takeKeyUpdates(const unsigned char* p, std::size_t n) {
  if (n < 4 || p[0] != kKeyUpdate) {
    fail(SSL_R_UNEXPECTED_MESSAGE, SSL_AD_UNEXPECTED_MESSAGE);
    return false;
  }
  std::size_t len = std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
  if (len != 1 || n < 5) {
    fail(SSL_R_BAD_KEY_UPDATE, SSL_AD_DECODE_ERROR);
    return false;
  }
  if (n > 5) {
    fail(SSL_R_NOT_ON_RECORD_BOUNDARY, SSL_AD_UNEXPECTED_MESSAGE);
    return false;
  }
  unsigned char requested = p[4];
  if (requested > 1) {
    fail(SSL_R_BAD_KEY_UPDATE, SSL_AD_ILLEGAL_PARAMETER);
    return false;
  }
  if (!nextSecret(read_)) {
    fail(ERR_R_INTERNAL_ERROR, SSL_AD_INTERNAL_ERROR);
    return false;
  }
  if (requested) owesKeyUpdate_ = true;
  return true;
}

void TlsRecords::hold(const unsigned char* plain, std::size_t plainSize, const unsigned char* raw,
                      std::size_t rawSize) {
  held_ = Held{};
  if (plainSize + rawSize == 0) return;
  held_.Bytes = std::make_unique_for_overwrite<unsigned char[]>(plainSize + rawSize);
  if (plainSize) std::memcpy(held_.Bytes.get(), plain, plainSize);
  if (rawSize) std::memcpy(held_.Bytes.get() + plainSize, raw, rawSize);
  held_.PlainEnd = plainSize;
  held_.End = plainSize + rawSize;
}

TlsStep TlsRecords::fail(int reason, unsigned char alert) {
  failure_ = reasonText(reason);
  ended_ = TlsStep::Failed;
  // The client is told why, if the socket takes it now.
  if (!pending_) {
    unsigned char body[2] = {2, alert};
    std::array<unsigned char, kHeader + 2 + 1 + kTag> rec;
    std::size_t size = seal(kAlert, body, 2, rec.data());
    if (size) (void)::send(fd_, rec.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return TlsStep::Failed;
}

TlsStep TlsRecords::read(char* p, std::size_t n, std::size_t& moved) {
  moved = 0;
  if (held_.PlainAt < held_.PlainEnd) {
    std::size_t take = std::min(n, held_.PlainEnd - held_.PlainAt);
    std::memcpy(p, held_.Bytes.get() + held_.PlainAt, take);
    held_.PlainAt += take;
    moved = take;
    if (held_.PlainAt == held_.End) held_ = Held{};
    return TlsStep::Done;
  }
  if (ended_) return *ended_;

  // Bytes are received into the thread's space and decrypted there; only
  // what is left over when this call returns is copied to the connection.
  unsigned char* buf = threadSpace<kReceiveSpace>();
  std::size_t have = 0, at = 0;
  if (held_.Bytes) {
    have = held_.End - held_.PlainEnd;
    std::memcpy(buf, held_.Bytes.get() + held_.PlainEnd, have);
    held_ = Held{};
  }
  // An end found after bytes were moved is given by the next call.
  auto end = [&](TlsStep step) { return moved > 0 ? TlsStep::Done : step; };
  int empty = 0;
  for (;;) {
    while (have - at >= kHeader) {
      unsigned char* rec = buf + at;
      std::size_t body = std::size_t(rec[3]) << 8 | rec[4];
      if (rec[0] != kApplicationData) return end(fail(SSL_R_UNEXPECTED_RECORD, SSL_AD_UNEXPECTED_MESSAGE));
      if (body > kMaxBody) return end(fail(SSL_R_ENCRYPTED_LENGTH_TOO_LONG, SSL_AD_RECORD_OVERFLOW));
      // Too short to hold a tag and a content type: it cannot be genuine.
      if (body <= kTag) return end(fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, SSL_AD_BAD_RECORD_MAC));
      if (have - at < kHeader + body) break;
      std::optional<Inner> inner = open(rec, body);
      if (!inner) return end(TlsStep::Failed);
      at += kHeader + body;
      const unsigned char* plain = rec + kHeader;
      if (inner->Type == kApplicationData && inner->Size > 0) {
        empty = 0;
        std::size_t take = std::min(n - moved, inner->Size);
        std::memcpy(p + moved, plain, take);
        moved += take;
        if (moved == n) {
          hold(plain + take, inner->Size - take, buf + at, have - at);
          return TlsStep::Done;
        }
        continue;
      }
      if (++empty > kMaxEmptyRecords) return end(fail(SSL_R_RECORD_TOO_SMALL, SSL_AD_UNEXPECTED_MESSAGE));
      if (inner->Type == kApplicationData) continue;
      if (inner->Type == kHandshake) {
        if (!takeKeyUpdates(plain, inner->Size)) return end(TlsStep::Failed);
        continue;
      }
      if (inner->Type != kAlert) return end(fail(SSL_R_UNEXPECTED_RECORD, SSL_AD_UNEXPECTED_MESSAGE));
      if (inner->Size != 2) return end(fail(SSL_R_BAD_LENGTH, SSL_AD_DECODE_ERROR));
      if (plain[1] == kUserCanceled) continue;  // a close_notify follows
      if (plain[1] == kCloseNotify) {
        failure_ = "EOF";
        ended_ = TlsStep::Closed;
        return end(TlsStep::Closed);
      }
      failure_ = reasonText(SSL_AD_REASON_OFFSET + plain[1]);
      ended_ = TlsStep::Failed;
      return end(TlsStep::Failed);
    }
    if (moved > 0) {
      hold(nullptr, 0, buf + at, have - at);
      return TlsStep::Done;
    }
    if (at > 0) {
      std::memmove(buf, buf + at, have - at);
      have -= at;
      at = 0;
    }
    ssize_t got = ::recv(fd_, buf + have, kReceiveSpace - have, MSG_DONTWAIT);
    if (got > 0) {
      have += std::size_t(got);
      continue;
    }
    if (got == 0) {
      // Gone without close_notify (perhaps in the middle of a record): the
      // end of its stream, as before.
      failure_ = "EOF";
      ended_ = TlsStep::Closed;
      return TlsStep::Closed;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      hold(nullptr, 0, buf, have);
      return TlsStep::WantRead;
    }
    failure_ = util::errnoText(err);
    ended_ = TlsStep::Failed;
    return TlsStep::Failed;
  }
}

TlsStep TlsRecords::flushPending(std::size_t& sent) {
  sent = 0;
  while (pendingAt_ < pendingEnd_) {
    ssize_t k = ::send(fd_, pending_.get() + pendingAt_, pendingEnd_ - pendingAt_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) {
      pendingAt_ += std::size_t(k);
      sent += std::size_t(k);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return TlsStep::WantWrite;
    failure_ = util::errnoText(err);
    ended_ = TlsStep::Failed;
    return TlsStep::Failed;
  }
  pending_.reset();
  pendingAt_ = pendingEnd_ = 0;
  return TlsStep::Done;
}

TlsStep TlsRecords::write(const char* p, std::size_t n, std::size_t& moved) {
  moved = 0;
  if (pending_) {
    // The records made for these bytes last time go first.
    assert(n >= pendingTaken_ && "the bytes a wait left behind are offered again");
    if (n < pendingTaken_) return fail(SSL_R_BAD_WRITE_RETRY, SSL_AD_INTERNAL_ERROR);
    std::size_t sent = 0;
    TlsStep step = flushPending(sent);
    if (step != TlsStep::Done) return step;
    moved = pendingTaken_;
    pendingTaken_ = 0;
    return TlsStep::Done;
  }
  if (ended_ == TlsStep::Failed) return TlsStep::Failed;

  unsigned char* batch = threadSpace<kBatchSpace>();
  std::size_t out = 0;
  auto internal = [&] { return fail(ERR_R_INTERNAL_ERROR, SSL_AD_INTERNAL_ERROR); };
  if (owesKeyUpdate_) {
    // Ours goes out under the old key, and what follows under the new.
    const unsigned char update[5] = {kKeyUpdate, 0, 0, 1, 0};
    std::size_t size = seal(kHandshake, update, sizeof update, batch);
    if (size == 0 || !nextSecret(write_)) return internal();
    out += size;
    owesKeyUpdate_ = false;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(p);
  std::size_t taken = 0;
  while (taken < n && kBatchSpace - out >= kMaxOurRecord) {
    std::size_t len = std::min(kMaxPlain, n - taken);
    std::size_t size = seal(kApplicationData, in + taken, len, batch + out);
    if (size == 0) return internal();
    out += size;
    taken += len;
  }
  std::size_t sent = 0;
  while (sent < out) {
    ssize_t k = ::send(fd_, batch + sent, out - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) {
      sent += std::size_t(k);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    failure_ = util::errnoText(err);
    ended_ = TlsStep::Failed;
    return TlsStep::Failed;
  }
  if (sent == out) {
    moved = taken;
    return TlsStep::Done;
  }
  // The socket is full: the rest of these records waits with the
  // connection, and counts as taken once it has gone.
  pending_ = std::make_unique_for_overwrite<unsigned char[]>(out - sent);
  std::memcpy(pending_.get(), batch + sent, out - sent);
  pendingAt_ = 0;
  pendingEnd_ = out - sent;
  pendingTaken_ = taken;
  return TlsStep::WantWrite;
}

TlsStep TlsRecords::sendCloseNotify() {
  if (ended_ == TlsStep::Failed) return TlsStep::Failed;
  if (pending_) {
    std::size_t sent = 0;
    if (flushPending(sent) != TlsStep::Done) return TlsStep::Done;  // nobody waits for it
  }
  const unsigned char body[2] = {1, kCloseNotify};
  std::array<unsigned char, kHeader + 2 + 1 + kTag> rec;
  std::size_t size = seal(kAlert, body, 2, rec.data());
  if (size) (void)::send(fd_, rec.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
  return TlsStep::Done;
}

bool TlsRecords::holdsDecrypted() const {
  if (held_.PlainAt < held_.PlainEnd || ended_) return true;
  std::size_t raw = held_.End - held_.PlainEnd;
  if (raw < kHeader) return false;
  const unsigned char* rec = held_.Bytes.get() + held_.PlainEnd;
  // A whole record (or a header no record can follow) reads without a wait.
  std::size_t body = std::size_t(rec[3]) << 8 | rec[4];
  return rec[0] != kApplicationData || body > kMaxBody || body <= kTag || raw >= kHeader + body;
}

void TlsRecords::rest() {
  if (pending_ || held_.Bytes) return;
  read_.Ctx.reset();
  write_.Ctx.reset();
}

}  // namespace tarnwell::proxy
