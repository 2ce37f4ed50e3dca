// Loads a PEM certificate chain and private key and checks that they belong
// together. Start-up tests the configured pair with it; the TLS listener
// builds its context from the same result.
#pragma once

#include "util/result.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnwell::util {

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };

struct CertPair {
  std::vector<std::unique_ptr<X509, X509Free>> Chain;  // leaf first, file order
  std::unique_ptr<EVP_PKEY, PkeyFree> Key;
};

Result<CertPair> loadCertPair(const std::string& certPath, const std::string& keyPath);

}  // namespace tarnwell::util
