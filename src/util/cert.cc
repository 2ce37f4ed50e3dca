#include "util/cert.h"

#include "util/file.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace tarnwell::util {
namespace {

struct PemBlock {
  std::string Type;
  std::string Der;
};

// Every PEM block of `text`, in order. Text between blocks is skipped; the
// walk stops at the first block that cannot be decoded.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), &BIO_free);
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), size_t(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return blocks;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) out.append(i ? " " : "").append(types[i]);
  return out + "]";
}

// Nobody is there to type a password: an encrypted key simply fails.
int noPassphrase(char*, size_t, size_t*, const OSSL_PARAM[], void*) { return 0; }

// Decodes a private key from DER in one given structure ("type-specific" is
// PKCS #1 for RSA and SEC 1 for EC; "PrivateKeyInfo" is PKCS #8). Only the
// private part is asked for, so a public key in a key block does not pass.
std::unique_ptr<EVP_PKEY, PkeyFree> decodeKey(const std::string& der, const char* structure, const char* keyType) {
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keyType, OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr,
                                    nullptr),
      &OSSL_DECODER_CTX_free);
  if (!ctx) return nullptr;
  OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), &noPassphrase, nullptr);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, PkeyFree>(pkey);
}

bool supportedAlgorithm(int id) { return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519; }

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> parsePrivateKey(const std::string& der) {
  using KeyResult = Result<std::unique_ptr<EVP_PKEY, PkeyFree>>;
  if (auto k = decodeKey(der, "type-specific", "RSA")) return KeyResult(boost::system::in_place_value, std::move(k));
  if (auto k = decodeKey(der, "PrivateKeyInfo", nullptr)) {
    if (!supportedAlgorithm(EVP_PKEY_get_base_id(k.get())))
      return Error("unsupported private key type in PKCS#8 wrapping");
    return KeyResult(boost::system::in_place_value, std::move(k));
  }
  if (auto k = decodeKey(der, "type-specific", "EC")) return KeyResult(boost::system::in_place_value, std::move(k));
  return Error("failed to parse private key");
}

Result<CertPair> buildPair(const std::string& certPath, const std::string& keyPath) {
  auto certText = readFile(certPath);
  if (!certText) return certText.error();
  auto keyText = readFile(keyPath);
  if (!keyText) return keyText.error();

  std::vector<PemBlock> certBlocks = pemBlocks(*certText);
  std::vector<std::string> skipped;
  CertPair pair;
  for (const PemBlock& b : certBlocks) {
    if (b.Type != "CERTIFICATE") {
      skipped.push_back(b.Type);
      continue;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.Der.data());
    X509* x = d2i_X509(nullptr, &p, long(b.Der.size()));
    if (x == nullptr) {
      // The chain is served as parsed certificates, so every one must parse.
      return Error(pair.Chain.empty() ? "failed to parse certificate"
                                      : "failed to parse certificate " + std::to_string(pair.Chain.size() + 1) +
                                            " of the chain");
    }
    pair.Chain.emplace_back(x);
  }
  if (pair.Chain.empty()) {
    if (certBlocks.empty()) return Error("failed to find any PEM data in certificate input");
    for (const std::string& t : skipped)
      if (endsWith(t, "PRIVATE KEY"))
        return Error("no certificate PEM block in certificate input, but a private key: are the inputs swapped?");
    return Error("no \"CERTIFICATE\" PEM block in certificate input, only blocks of types " + typeList(skipped));
  }

  std::vector<PemBlock> keyBlocks = pemBlocks(*keyText);
  const PemBlock* keyBlock = nullptr;
  skipped.clear();
  for (const PemBlock& b : keyBlocks) {
    if (b.Type == "PRIVATE KEY" || endsWith(b.Type, " PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
    skipped.push_back(b.Type);
  }
  if (keyBlock == nullptr) {
    if (keyBlocks.empty()) return Error("failed to find any PEM data in key input");
    for (const std::string& t : skipped)
      if (t == "CERTIFICATE") return Error("found a certificate rather than a key in the PEM for the private key");
    return Error("no PEM block with a type ending in \"PRIVATE KEY\" in key input, only blocks of types " +
                 typeList(skipped));
  }

  EVP_PKEY* certKey = X509_get0_pubkey(pair.Chain.front().get());
  if (certKey == nullptr) return Error("failed to parse certificate: unreadable public key");
  int certAlg = EVP_PKEY_get_base_id(certKey);
  if (!supportedAlgorithm(certAlg)) return Error("unsupported public key algorithm in certificate");

  auto key = parsePrivateKey(keyBlock->Der);
  if (!key) return key.error();
  if (EVP_PKEY_get_base_id(key->get()) != certAlg) return Error("private key type does not match public key type");
  if (EVP_PKEY_eq(certKey, key->get()) != 1) return Error("private key does not match public key");
  pair.Key = std::move(*key);
  return pair;
}

}  // namespace

Result<CertPair> loadCertPair(const std::string& certPath, const std::string& keyPath) {
  auto pair = buildPair(certPath, keyPath);
  // Failed parses leave entries on this thread's error queue; later TLS calls
  // on the same thread would read them as their own.
  ERR_clear_error();
  return pair;
}

}  // namespace tarnwell::util
