// Self-signed certificates: the one maker for every TLS peer the tests run
// and every certificate file they hand the service.
#pragma once

#include "util/cert.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace tarnwell::test_support {

struct TestCert {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> Cert{nullptr, &X509_free};

  std::string certPem() const { return pem([this](BIO* b) { return PEM_write_bio_X509(b, Cert.get()); }); }
  std::string keyPem() const {
    return pem([this](BIO* b) { return PEM_write_bio_PrivateKey(b, Key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  }

 private:
  template <class Write>
  static std::string pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || write(bio.get()) != 1) return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(n));
  }
};

// A certificate for `key` (a new P-256 key when null; the caller keeps its
// own reference otherwise) with common name `name` and, when not empty, the
// subjectAltName `altNames` in OpenSSL's "DNS:a,IP:b" form; valid from an
// hour ago for thirty days. Signed by `issuer` when given, else by itself; an
// `authority` may sign others. Ed25519 keys sign without a digest.
inline TestCert makeTestCert(const char* name = "localhost", const char* altNames = "DNS:localhost,IP:127.0.0.1",
                             EVP_PKEY* key = nullptr, const TestCert* issuer = nullptr, bool authority = false) {
  static long serial = 1;  // chains are checked by issuer and serial: each certificate its own
  TestCert out;
  if (key) {
    EVP_PKEY_up_ref(key);
    out.Key.reset(key);
  } else {
    out.Key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  }
  out.Cert.reset(X509_new());
  X509* x = out.Cert.get();
  if (!out.Key || !x) return out;
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, out.Key.get());
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509* signer = issuer ? issuer->Cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  auto extend = [&](int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  if (authority) {
    extend(NID_basic_constraints, "critical,CA:TRUE");
    extend(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  if (altNames && *altNames) extend(NID_subject_alt_name, altNames);
  EVP_PKEY* signingKey = issuer ? issuer->Key.get() : out.Key.get();
  bool ed = EVP_PKEY_get_base_id(signingKey) == EVP_PKEY_ED25519;
  X509_sign(x, signingKey, ed ? nullptr : EVP_sha256());
  return out;
}

// A TLS server context answering with a fresh certificate.
inline void useTestCert(boost::asio::ssl::context& ctx, const TestCert& c = makeTestCert()) {
  SSL_CTX_use_certificate(ctx.native_handle(), c.Cert.get());
  SSL_CTX_use_PrivateKey(ctx.native_handle(), c.Key.get());
}

// A fresh self-signed certificate for `name` as the service loads one: the
// pair the listener's context is made from.
inline util::CertPair makeTestCertPair(const char* name) {
  auto made = makeTestCert(name, "");
  util::CertPair pair;
  pair.Key.reset(made.Key.release());
  pair.Chain.emplace_back(made.Cert.release());
  return pair;
}

}  // namespace tarnwell::test_support
