// What a client may send once a TLS 1.3 handshake is over, through the
// server's records: genuine records of any type, content and padding
// (KeyUpdate included), mixed with raw bytes, against reads of any size,
// writes and rests. The records are sealed here with the client's keys
// (OpenSSL's cipher and key schedule, framed by this file), so the reader's
// paths behind the authentication are reached. Whatever is read must be the
// application data the client sealed, in order; the heap stays bounded.
#include "fuzz_support.h"
#include "proxy/server/tls_records.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarnwell;
using proxy::TlsAead;
using proxy::TlsStep;
using proxy::TrafficSecret;

namespace {

// Held records, a pending batch and the thread's spaces.
constexpr std::size_t kHeapBound = 1u << 20;

std::size_t hashSize(TlsAead a) { return a == TlsAead::Aes256Gcm ? 48 : 32; }

bool expand(TlsAead a, const TrafficSecret& s, const char* label, unsigned char* out, std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[8];
  std::strcpy(digest, a == TlsAead::Aes256Gcm ? "SHA384" : "SHA256");
  char prefix[] = "tls13 ";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(s.Bytes.data()), s.Size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, 6),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, const_cast<char*>(label), std::strlen(label)),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_KDF_derive(ctx, out, n, params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return ok;
}

// The client's sending side, as RFC 8446 section 5.2 frames a record.
struct ClientSealer {
  TlsAead Aead;
  TrafficSecret Secret;
  unsigned char Key[32]{}, Iv[12]{};
  std::uint64_t Seq = 0;

  void rekey() {
    expand(Aead, Secret, "key", Key, Aead == TlsAead::Aes128Gcm ? 16 : 32);
    expand(Aead, Secret, "iv", Iv, 12);
    Seq = 0;
  }
  void update() {
    TrafficSecret next;
    next.Size = Secret.Size;
    expand(Aead, Secret, "traffic upd", next.Bytes.data(), next.Size);
    Secret = next;
    rekey();
  }
  std::string seal(unsigned char type, std::string_view content, std::size_t padding) {
    const char* name = Aead == TlsAead::Aes128Gcm   ? "AES-128-GCM"
                       : Aead == TlsAead::Aes256Gcm ? "AES-256-GCM"
                                                    : "ChaCha20-Poly1305";
    std::string inner(content);
    inner.push_back(char(type));
    inner.append(padding, '\0');
    std::size_t body = inner.size() + 16;
    std::string rec = {char(23), char(3), char(3), char(body >> 8), char(body & 0xff)};
    unsigned char nonce[12];
    std::memcpy(nonce, Iv, 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(Seq >> (8 * i));
    ++Seq;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(inner.size() + 16, '\0');
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_EncryptInit_ex2(ctx, cipher, Key, nonce, nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(rec.data()), 5);
    EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(inner.data()), int(inner.size()));
    EVP_EncryptFinal_ex(ctx, o + inner.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, o + inner.size());
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return rec + out;
  }
};

TrafficSecret secretOf(unsigned char fill, std::size_t size) {
  TrafficSecret s;
  s.Size = size;
  for (std::size_t i = 0; i < size; ++i) s.Bytes[i] = static_cast<unsigned char>(fill + i);
  return s;
}

struct Input {
  const std::uint8_t* P;
  std::size_t N;
  std::size_t At = 0;
  bool more() const { return At < N; }
  unsigned byte() { return At < N ? P[At++] : 0; }
  std::string_view take(std::size_t n) {
    n = std::min(n, N - At);
    std::string_view s(reinterpret_cast<const char*>(P + At), n);
    At += n;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init();
  fuzz::HeapWatch::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  auto aead = static_cast<TlsAead>(in.byte() % 3);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  int server = fds[0], wire = fds[1];
  ClientSealer client{aead, secretOf(1, hashSize(aead))};
  client.rekey();
  fuzz::HeapWatch::start(kHeapBound);
  {
    auto records = proxy::TlsRecords::start(server, aead, client.Secret, secretOf(101, hashSize(aead)), 0, 0);
    if (!records) fuzz::report("the records did not start\n"), abort();
    std::string sent;  // application data the client sealed, in order
    std::string got;
    bool ended = false;
    char buf[70000];
    auto drainWire = [&] {
      while (::recv(wire, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    };
    auto put = [&](const std::string& bytes) { (void)::send(wire, bytes.data(), bytes.size(), MSG_DONTWAIT); };
    auto readSome = [&](std::size_t n) {
      if (ended) return;
      std::size_t moved = 0;
      TlsStep step = records->read(buf, n, moved);
      if (step == TlsStep::Done) {
        if (moved == 0 || moved > n) fuzz::report("a read moved %zu of %zu\n", moved, n), abort();
        got.append(buf, moved);
      } else if (step != TlsStep::WantRead) {
        ended = true;
      }
      if (step == TlsStep::WantWrite) fuzz::report("a read asked for writing\n"), abort();
    };
    for (int ops = 0; ops < 400 && in.more(); ++ops) {
      switch (in.byte() % 6) {
        case 0:  // raw bytes
          put(std::string(in.take(in.byte())));
          break;
        case 1: {  // application data
          std::string text(in.take(in.byte() * 64 + in.byte()));
          sent += text;
          put(client.seal(23, text, in.byte() % 4 * 100));
          break;
        }
        case 2: {  // any type and content; a well-formed KeyUpdate changes the client's key
          // Zero is no type: it is the padding the real type is found behind.
          unsigned char type = static_cast<unsigned char>(std::max(1u, in.byte()));
          std::string content(in.take(in.byte() % 32));
          put(client.seal(type, content, in.byte() % 3));
          if (type == 23) sent += content;
          if (type == 22 && content.size() == 5 && content.compare(0, 4, std::string("\x18\0\0\x01", 4)) == 0 &&
              static_cast<unsigned char>(content[4]) <= 1)
            client.update();
          break;
        }
        case 3:
          readSome(in.byte() * 300 + 1);
          break;
        case 4: {
          std::size_t moved = 0;
          std::size_t n = in.byte() * 400 + 1;
          std::string out(n, 'x');
          for (int i = 0; i < 8; ++i) {
            TlsStep step = records->write(out.data(), n, moved);
            if (step != TlsStep::WantWrite) break;
            drainWire();
          }
          drainWire();
          break;
        }
        default:
          records->rest();
          break;
      }
    }
    for (int i = 0; i < 2000 && !ended; ++i) {
      std::size_t before = got.size();
      readSome(sizeof buf);
      if (!ended && got.size() == before) break;
    }
    if (got.size() > sent.size() || sent.compare(0, got.size(), got) != 0)
      fuzz::report("read %zu bytes that are not the %zu the client sent\n", got.size(), sent.size()), abort();
  }
  fuzz::HeapWatch::check(kHeapBound, "one TLS connection's records");
  ::close(server);
  ::close(wire);
  return 0;
}
