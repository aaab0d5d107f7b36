#pragma once
// The proxy's certificate authority and the leaf certificates it issues.
//
// An agent's TLS connection to a model provider is ended by the proxy with a
// leaf certificate for the provider's host name, signed by this authority. The
// agent's shell trusts the authority through the temporary bundles written by
// `writeTempCertFile`. With a directory, the authority persists across runs.
//
// OpenSSL types appear only as forward declarations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

struct x509_st;
struct evp_pkey_st;

namespace brelvox::proxy {

inline constexpr std::string_view kCACommonName = "brelvox MITM CA";
inline constexpr std::string_view kCACertFileName = "mitm-ca.pem";
inline constexpr std::string_view kCAKeyFileName = "mitm-ca-key.pem";

using SystemTime = std::chrono::system_clock::time_point;

// A validity window; the defaults are those of a new authority or leaf.
struct Validity {
  SystemTime not_before;
  SystemTime not_after;
  static Validity ForAuthority(SystemTime now = std::chrono::system_clock::now());
  static Validity ForLeaf(SystemTime now = std::chrono::system_clock::now());
};

// One issued leaf: the certificate, its private key and the chain it is
// served with (leaf, then the authority).
class LeafCert {
 public:
  LeafCert(x509_st* cert, evp_pkey_st* key, x509_st* issuer, SystemTime not_after);  // takes ownership of cert, key
  ~LeafCert();
  LeafCert(const LeafCert&) = delete;
  LeafCert& operator=(const LeafCert&) = delete;

  x509_st* cert() const { return cert_; }
  evp_pkey_st* key() const { return key_; }
  x509_st* issuer() const { return issuer_; }
  SystemTime not_after() const { return not_after_; }
  // The served chain as PEM blocks, leaf first.
  std::string ChainPEM() const;

 private:
  x509_st* cert_;
  evp_pkey_st* key_;
  x509_st* issuer_;  // holds a reference
  SystemTime not_after_;
};

class CertAuthority {
 public:
  // A new ECDSA P-256 authority, self-signed.
  static Result<std::shared_ptr<CertAuthority>> Generate(Validity validity = Validity::ForAuthority());
  // Empty dir → a fresh authority, nothing written.
  // Otherwise the stored pair, or a new one written to dir when the stored one
  // is missing, unreadable, not an authority, expired or does not match its key.
  static Result<std::shared_ptr<CertAuthority>> LoadOrGenerate(const std::string& dir);
  // The pair stored in these files. Read failures are returned as they are
  // (is(err, kFileNotExist) for a missing file).
  static Result<std::shared_ptr<CertAuthority>> LoadPair(const std::string& cert_path, const std::string& key_path);

  ~CertAuthority();
  CertAuthority(const CertAuthority&) = delete;
  CertAuthority& operator=(const CertAuthority&) = delete;

  // Writes the certificate (0644) and the key (0600) into dir (made with 0700).
  Status Save(const std::string& dir) const;

  const std::string& CertDER() const { return der_; }
  // One "CERTIFICATE" PEM block.
  std::string CertPEM() const;
  std::string CommonName() const;
  SystemTime NotAfter() const;
  x509_st* cert() const { return cert_; }
  evp_pkey_st* key() const { return key_; }

  // A new leaf for host (DNS name, and IP address when host
  // parses as one). Never valid past the authority itself.
  Result<std::shared_ptr<const LeafCert>> GenerateLeaf(std::string_view host,
                                                       Validity validity = Validity::ForLeaf()) const;

 private:
  CertAuthority(x509_st* cert, evp_pkey_st* key, std::string der) : cert_(cert), key_(key), der_(std::move(der)) {}
  x509_st* cert_;
  evp_pkey_st* key_;
  std::string der_;
};

inline const Sentinel kFileNotExist{"file does not exist"};

// Leaves by exact host name, kept for the cache's life and
// renewed when less than an hour of validity remains.
class LeafCertCache {
 public:
  LeafCertCache(std::shared_ptr<const CertAuthority> ca, std::string log_name)
      : ca_(std::move(ca)), log_name_(std::move(log_name)) {}
  // The cached leaf for host, made or renewed as needed (a signing blocks).
  Result<std::shared_ptr<const LeafCert>> Get(std::string_view host);
  // The cached leaf for host when it needs no renewal; null otherwise.
  // Never signs, so it never blocks.
  std::shared_ptr<const LeafCert> Cached(std::string_view host);
  // Time source, replaceable by tests.
  void SetClock(std::function<SystemTime()> now) { now_ = std::move(now); }

 private:
  std::shared_ptr<const CertAuthority> ca_;
  std::string log_name_;
  std::function<SystemTime()> now_ = [] { return std::chrono::system_clock::now(); };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const LeafCert>> leaves_;
};

// The system's trusted roots as "CERTIFICATE" blocks, in the order read.
// found is false when no system bundle could be located or read.
struct SystemRoots {
  bool found = false;
  std::string source;  // the file read
  std::string pem;
};
SystemRoots loadSystemCertsPEM();

// Creates a file in the system's temporary directory named after pattern
// (its "*" replaced by a random text), mode 0600, holding bytes. what names
// the file in errors: "mitm: create <what> file: ...", "mitm: write <what>
// file: ...", "mitm: close <what> file: ...".
Result<std::string> writeTempCertFile(std::string_view pattern, std::string_view bytes, std::string_view what);

}  // namespace brelvox::proxy
