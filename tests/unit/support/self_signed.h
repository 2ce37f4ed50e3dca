// A throw-away self-signed EC certificate for loopback TLS servers in tests.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tarnwell::test_support {

inline void useSelfSigned(boost::asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 versions are encoded from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate. Signing comes last because the
  // signature covers all fields set before it.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), x);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  // The context holds its own references to both objects; these calls drop only the local ones.
  X509_free(x);
  EVP_PKEY_free(key);
}

}  // namespace tarnwell::test_support
