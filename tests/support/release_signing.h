#pragma once
// What a release server publishes beside a program: its SHA-256 digest and an
// Ed25519 signature, with a key pair made for the test.

#include <memory>
#include <string>

#include <openssl/evp.h>

namespace brelvox::test {

// Lower-case hex SHA-256 of data.
std::string sha256_hex(const std::string& data);

// An Ed25519 key pair made for the test.
struct SigningKey {
  std::shared_ptr<EVP_PKEY> key;

  SigningKey();
  // The 32 raw public key bytes, base64.
  std::string public_raw_b64() const;
  // The public key as DER SubjectPublicKeyInfo, base64.
  std::string public_der_b64() const;
  // The 64-byte signature of data.
  std::string sign(const std::string& data) const;
};

}  // namespace brelvox::test
