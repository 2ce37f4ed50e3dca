#include "proxy/server/tls_transport.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

namespace tarnwell::proxy {

struct TlsSession::Secrets {
  TrafficSecret Client, Server;
  // Records OpenSSL has protected with the server's traffic key (the
  // session tickets it sends once the client's Finished is in).
  std::uint64_t ServerRecords = 0;
  bool ServerKeyInUse = false;

  ~Secrets() {
    OPENSSL_cleanse(Client.Bytes.data(), Client.Bytes.size());
    OPENSSL_cleanse(Server.Bytes.data(), Server.Bytes.size());
  }
};

namespace {

int secretsIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TlsSession::Secrets* secretsOf(const SSL* ssl) {
  return static_cast<TlsSession::Secrets*>(SSL_get_ex_data(ssl, secretsIndex()));
}

// OpenSSL hands each secret of the key schedule out as a line
// "LABEL CLIENT_RANDOM SECRET" (hex); the two application traffic secrets
// are kept, in memory only.
void onSecret(const SSL* ssl, const char* line) {
  TlsSession::Secrets* secrets = secretsOf(ssl);
  if (!secrets) return;
  std::string_view text(line);
  std::size_t labelEnd = text.find(' ');
  std::size_t randomEnd = labelEnd == text.npos ? text.npos : text.find(' ', labelEnd + 1);
  if (randomEnd == text.npos) return;
  std::string_view label = text.substr(0, labelEnd);
  TrafficSecret* into = nullptr;
  if (label == "CLIENT_TRAFFIC_SECRET_0") into = &secrets->Client;
  else if (label == "SERVER_TRAFFIC_SECRET_0") into = &secrets->Server;
  if (!into) return;
  std::size_t size = 0;
  if (OPENSSL_hexstr2buf_ex(into->Bytes.data(), into->Bytes.size(), &size, line + randomEnd + 1, '\0') != 1) {
    ERR_clear_error();
    size = 0;
  }
  into->Size = size;
  if (into == &secrets->Server) secrets->ServerKeyInUse = true;
}

// Counts the records written once the server's traffic key is in use: the
// first record of our own takes the next number.
void onMessage(int written, int, int contentType, const void*, std::size_t, SSL* ssl, void*) {
  if (!written || contentType != SSL3_RT_HEADER) return;
  TlsSession::Secrets* secrets = secretsOf(ssl);
  if (secrets && secrets->ServerKeyInUse) ++secrets->ServerRecords;
}

bool meetsHttp2Needs(const SSL* ssl) {
  int version = SSL_version(ssl);
  if (version >= TLS1_3_VERSION) return true;
  if (version != TLS1_2_VERSION) return false;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!cipher || !SSL_CIPHER_is_aead(cipher)) return false;
  int kx = SSL_CIPHER_get_kx_nid(cipher);
  return kx == NID_kx_ecdhe || kx == NID_kx_dhe;
}

std::optional<TlsAead> aeadOf(const SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!cipher) return std::nullopt;
  switch (SSL_CIPHER_get_id(cipher)) {
    case TLS1_3_CK_AES_128_GCM_SHA256:
      return TlsAead::Aes128Gcm;
    case TLS1_3_CK_AES_256_GCM_SHA384:
      return TlsAead::Aes256Gcm;
    case TLS1_3_CK_CHACHA20_POLY1305_SHA256:
      return TlsAead::Chacha20Poly1305;
    default:
      return std::nullopt;
  }
}

}  // namespace

void prepareServerContext(SSL_CTX* ctx) {
  // Buffers only while records are in flight: an idle connection then holds
  // no 17 KB read and write buffers. Partial writes let one call send what
  // the socket takes; the rest is offered again from wherever it now sits.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The handshake reads one record at a time, so that nothing the client
  // sends after its Finished is in OpenSSL's hands when the records become
  // ours. A connection OpenSSL keeps reads ahead from then on.
  SSL_CTX_set_read_ahead(ctx, 0);
  SSL_CTX_set_keylog_callback(ctx, onSecret);
  SSL_CTX_set_msg_callback(ctx, onMessage);
}

TlsSession::TlsSession() = default;
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

TlsSession TlsSession::accept(SSL_CTX* ctx, int fd) {
  TlsSession s;
  s.ssl_.reset(SSL_new(ctx));
  if (!s.ssl_) return s;
  if (SSL_set_fd(s.ssl_.get(), fd) != 1) {
    s.ssl_.reset();
    ERR_clear_error();
    return s;
  }
  SSL_set_accept_state(s.ssl_.get());
  s.secrets_ = std::make_unique<Secrets>();
  SSL_set_ex_data(s.ssl_.get(), secretsIndex(), s.secrets_.get());
  return s;
}

TlsStep TlsSession::handshake() {
  int ret = SSL_do_handshake(ssl_.get());
  if (ret != 1) return outcome(ret);
  settle();
  return TlsStep::Done;
}

void TlsSession::settle() {
  SSL* ssl = ssl_.get();
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(ssl, &proto, &protoLen);
  http2_ = protoLen == 2 && std::memcmp(proto, "h2", 2) == 0;
  fitForHttp2_ = meetsHttp2Needs(ssl);

  std::unique_ptr<Secrets> secrets = std::move(secrets_);
  SSL_set_ex_data(ssl, secretsIndex(), nullptr);
  SSL_set_msg_callback(ssl, nullptr);
  std::optional<TlsAead> aead = aeadOf(ssl);
  // Nothing past the client's Finished has been read (no read-ahead during
  // the handshake), so our first record in is the client's first.
  if (aead && SSL_version(ssl) == TLS1_3_VERSION && secrets && secrets->Client.Size && secrets->Server.Size &&
      secrets->Client.Size == secrets->Server.Size && !SSL_has_pending(ssl)) {
    records_ = TlsRecords::start(SSL_get_fd(ssl), *aead, secrets->Client, secrets->Server, 0, secrets->ServerRecords);
    if (records_) {
      ssl_.reset();  // the socket BIO leaves the descriptor open
      return;
    }
  }
  SSL_set_read_ahead(ssl, 1);
}

TlsStep TlsSession::read(char* p, std::size_t n, std::size_t& moved) {
  if (records_) return records_->read(p, n, moved);
  moved = 0;
  errno = 0;
  if (SSL_read_ex(ssl_.get(), p, n, &moved) == 1) return TlsStep::Done;
  return outcome(0);
}

TlsStep TlsSession::write(const char* p, std::size_t n, std::size_t& moved) {
  if (records_) return records_->write(p, n, moved);
  moved = 0;
  errno = 0;
  if (SSL_write_ex(ssl_.get(), p, n, &moved) == 1) return TlsStep::Done;
  return outcome(0);
}

TlsStep TlsSession::sendCloseNotify() {
  if (records_) return records_->sendCloseNotify();
  errno = 0;
  int ret = SSL_shutdown(ssl_.get());
  // 0: ours has gone, the peer's has not come (nobody waits for it here).
  if (ret >= 0) return TlsStep::Done;
  return outcome(ret);
}

bool TlsSession::holdsDecrypted() const {
  if (records_) return records_->holdsDecrypted();
  return ssl_ && SSL_pending(ssl_.get()) > 0;
}

void TlsSession::rest() {
  if (records_) records_->rest();
}

// OpenSSL's error queue belongs to the thread, which serves other
// connections next: every failure is taken off it here.
TlsStep TlsSession::outcome(int ret) {
  int sys = errno;
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      return TlsStep::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStep::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      failure_ = "EOF";
      return TlsStep::Closed;
    case SSL_ERROR_SYSCALL: {
      unsigned long code = ERR_peek_error();
      ERR_clear_error();
      if (code == 0 && sys == 0) {
        failure_ = "EOF";
        return TlsStep::Closed;
      }
      if (code == 0) {
        failure_ = std::system_category().message(sys);
        return TlsStep::Failed;
      }
      const char* reason = ERR_reason_error_string(code);
      failure_ = reason ? reason : "unknown error";
      return TlsStep::Failed;
    }
    default: {
      unsigned long code = ERR_peek_error();
      ERR_clear_error();
      // A peer gone without close_notify is the end of its stream.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        failure_ = "EOF";
        return TlsStep::Closed;
      }
      const char* reason = code ? ERR_reason_error_string(code) : nullptr;
      failure_ = reason ? reason : "unknown error";
      return TlsStep::Failed;
    }
  }
}

}  // namespace tarnwell::proxy
