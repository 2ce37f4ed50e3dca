/*
 * Tests loading a certificate chain and its private key from two PEM files. Fresh keys are turned
 * into self-signed certificates and into several PEM encodings, and retype relabels blocks to
 * build misleading input. The fixture's load writes both texts to a temporary directory and
 * reduces the outcome to one string, so successes and failures are compared in the same way.
 */
#include "util/cert.h"

#include "../support/test_cert.h"
#include "../temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tarnwell::util {
namespace {

using tarnwell::testing::TempDir;
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

Key makeKey(const char* kind) {
  // The key generator is variadic and reads the RSA size as a size_t, so a plain int literal would
  // be passed with the wrong type.
  if (std::string_view(kind) == "RSA") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
  if (std::string_view(kind) == "EC") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, kind));
}

// A self-signed certificate for `key`, as PEM.
std::string certPem(EVP_PKEY* key) { return test_support::makeTestCert("test", "", key).certPem(); }

// The form decides the block type: "PRIVATE KEY" for Pkcs8, "RSA PRIVATE KEY" or "EC PRIVATE KEY"
// for Traditional, "ENCRYPTED PRIVATE KEY" for Encrypted and "PUBLIC KEY" for Public.
enum class Form { Pkcs8, Traditional, Encrypted, Public };

std::string keyPem(EVP_PKEY* key, Form form) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  switch (form) {
    case Form::Pkcs8: PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr); break;
    case Form::Traditional:
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case Form::Encrypted: {
      char pass[] = "secret";
      // The length excludes the array's terminating zero. The resulting block type still ends in
      // "PRIVATE KEY", so the loader picks this block and fails at parsing it, not at finding it.
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
      break;
    }
    case Form::Public: PEM_write_bio_PUBKEY(bio.get(), key); break;
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own memory, so the bytes are copied before the BIO is freed on
  // return.
  return std::string(data, size_t(n));
}

// Swaps the block type of every PEM block in `pem` (the base64 body stays).
std::string retype(std::string pem, const std::string& from, const std::string& to) {
  for (std::string edge : {"-----BEGIN ", "-----END "}) {
    std::string a = edge + from + "-----", b = edge + to + "-----";
    // `from` and `to` must differ, or the replaced text would be found again forever. The type is
    // matched whole: "PRIVATE KEY" does not touch an "EC PRIVATE KEY" block.
    for (size_t at; (at = pem.find(a)) != std::string::npos;) pem.replace(at, a.size(), b);
  }
  return pem;
}

class CertPairTest : public ::testing::Test {
 protected:
  // Each call overwrites the same two files, so a test can call it repeatedly. `chainLength` is
  // written only on success; otherwise the error message is the result.
  std::string load(const std::string& cert, const std::string& key, size_t* chainLength = nullptr) {
    auto r = loadCertPair(dir_.write("cert.pem", cert), dir_.write("key.pem", key));
    if (!r) return r.error().message();
    if (chainLength) *chainLength = r->Chain.size();
    return r->Key ? "ok" : "no key";
  }
  TempDir dir_;
};

TEST_F(CertPairTest, MatchingPairsOfEveryKindLoad) {
  for (const char* kind : {"RSA", "EC", "ED25519"}) {
    SCOPED_TRACE(kind);
    Key key = makeKey(kind);
    ASSERT_TRUE(key);
    std::string cert = certPem(key.get());
    EXPECT_EQ(load(cert, keyPem(key.get(), Form::Pkcs8)), "ok");
    // PKCS #1 for RSA, SEC 1 for EC; Ed25519 has only PKCS #8
    if (std::string_view(kind) != "ED25519") {
      EXPECT_EQ(load(cert, keyPem(key.get(), Form::Traditional)), "ok");
    }
  }
}

TEST_F(CertPairTest, BlockTypesAndOrder) {
  Key rsa = makeKey("RSA");
  Key ec = makeKey("EC");
  std::string cert = certPem(rsa.get());
  std::string pkcs8 = keyPem(rsa.get(), Form::Pkcs8);
  size_t chain = 0;
  // Other blocks around the certificates are skipped; every certificate is kept, in order.
  EXPECT_EQ(load("junk\n" + retype(pkcs8, "PRIVATE KEY", "X") + cert + "text\n" + certPem(ec.get()), pkcs8, &chain), "ok");
  // The two are the RSA certificate, which the key belongs to, and the EC one after it. The
  // relabelled "X" block and the loose text add nothing.
  EXPECT_EQ(chain, 2u);
  // The key block's type names no format: PKCS #8 content under another "... PRIVATE KEY" type parses.
  EXPECT_EQ(load(cert, retype(pkcs8, "PRIVATE KEY", "EC PRIVATE KEY")), "ok");
  // Blocks before the first key block are skipped (as "openssl ecparam -genkey" writes EC PARAMETERS first).
  EXPECT_EQ(load(certPem(ec.get()), cert + keyPem(ec.get(), Form::Traditional)), "ok");
  // Only the first key block counts.
  EXPECT_EQ(load(cert, pkcs8 + keyPem(ec.get(), Form::Pkcs8)), "ok");
  // The EC key comes first and is held against the RSA certificate; the matching RSA key behind it
  // is not tried.
  EXPECT_EQ(load(cert, keyPem(ec.get(), Form::Pkcs8) + pkcs8), "private key type does not match public key type");
}

TEST_F(CertPairTest, FailuresNameWhatFailed) {
  Key rsa = makeKey("RSA");
  Key rsa2 = makeKey("RSA");
  Key ec = makeKey("EC");
  Key ec2 = makeKey("EC");
  Key ed = makeKey("ED25519");
  Key ed2 = makeKey("ED25519");
  std::string cert = certPem(rsa.get());
  std::string key = keyPem(rsa.get(), Form::Pkcs8);
  // Block types are judged before contents. A public key under its own type is reported as no key
  // block, while the same body relabelled "PRIVATE KEY" is picked and then fails to parse. Among
  // keys that parse, a different algorithm gives the type message and another key of the same
  // algorithm gives the plain mismatch.
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {"", key, "failed to find any PEM data in certificate input"},
      {"no pem here\n", key, "failed to find any PEM data in certificate input"},
      {key, cert, "no certificate PEM block in certificate input, but a private key: are the inputs swapped?"},
      {retype(cert, "CERTIFICATE", "TRUSTED CERTIFICATE"), key,
       "no \"CERTIFICATE\" PEM block in certificate input, only blocks of types [TRUSTED CERTIFICATE]"},
      {retype(key, "PRIVATE KEY", "CERTIFICATE"), key, "failed to parse certificate"},
      {cert, "", "failed to find any PEM data in key input"},
      {cert, cert, "found a certificate rather than a key in the PEM for the private key"},
      {cert, keyPem(rsa.get(), Form::Public),
       "no PEM block with a type ending in \"PRIVATE KEY\" in key input, only blocks of types [PUBLIC KEY]"},
      {cert, retype(keyPem(rsa.get(), Form::Public), "PUBLIC KEY", "PRIVATE KEY"), "failed to parse private key"},
      {cert, keyPem(rsa.get(), Form::Encrypted), "failed to parse private key"},
      {cert, retype(cert, "CERTIFICATE", "PRIVATE KEY"), "failed to parse private key"},
      {cert, keyPem(rsa2.get(), Form::Traditional), "private key does not match public key"},
      {certPem(ec.get()), keyPem(ec2.get(), Form::Traditional), "private key does not match public key"},
      {certPem(ed.get()), keyPem(ed2.get(), Form::Pkcs8), "private key does not match public key"},
      {cert, keyPem(ec.get(), Form::Pkcs8), "private key type does not match public key type"},
      {certPem(ed.get()), keyPem(ec.get(), Form::Traditional), "private key type does not match public key type"},
  };
  for (const Case& c : cases) EXPECT_EQ(load(c.cert, c.key), c.want) << c.cert << c.key;
}

TEST_F(CertPairTest, UnreadableFilesNameTheOperationAndPath) {
  // The temporary key lives until the end of the full statement, long enough for certPem to use
  // it.
  std::string cert = dir_.write("c.pem", certPem(makeKey("EC").get()));
  EXPECT_EQ(loadCertPair("", "").error().message(), "open : no such file or directory");
  EXPECT_EQ(loadCertPair(cert, "").error().message(), "open : no such file or directory");
  // The key argument is a readable file here, so the message can only come from the certificate
  // path.
  EXPECT_EQ(loadCertPair(dir_.file("none.pem"), cert).error().message(),
            "open " + dir_.file("none.pem") + ": no such file or directory");
  // A directory can be opened for reading and fails only when read, so the message names "read"
  // instead of "open".
  EXPECT_EQ(loadCertPair(cert, dir_.path()).error().message(), "read " + dir_.path() + ": is a directory");
}

}  // namespace
}  // namespace tarnwell::util
