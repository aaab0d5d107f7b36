#include "support/release_signing.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <string_view>

#include "base/base64.h"

namespace brelvox::test {

std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

SigningKey::SigningKey() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &k);
  EVP_PKEY_CTX_free(kctx);
  key.reset(k, EVP_PKEY_free);
}

std::string SigningKey::public_raw_b64() const {
  unsigned char raw[32];
  std::size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(key.get(), raw, &n);
  return base64::encode(std::string_view(reinterpret_cast<char*>(raw), n));
}

std::string SigningKey::public_der_b64() const {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  std::string out = base64::encode(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::string SigningKey::sign(const std::string& data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key.get());
  std::string sig(64, '\0');
  std::size_t n = sig.size();
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(md);
  return sig;
}

}  // namespace brelvox::test
