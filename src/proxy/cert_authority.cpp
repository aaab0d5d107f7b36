#include "proxy/cert_authority.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/file_read.h"
#include "base/file_write.h"
#include "proxy/proxy_log.h"

namespace brelvox::proxy {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

constexpr auto kLeafRenewMargin = std::chrono::hours(1);

// The pending OpenSSL errors as one text, clearing the queue.
Error ssl_error(std::string_view what) {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  if (text.empty()) text = std::string(what) + " failed";
  return Error(text);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string pem_block(std::string_view type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string t(type);
  PEM_write_bio(bio.get(), t.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return bio_text(bio.get());
}

Result<std::string> cert_der(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return fail(ssl_error("encode certificate"));
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

Result<PkeyPtr> new_p256_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail(ssl_error("generate key"));
  return PkeyPtr(key);
}

// A serial number uniformly drawn from 0 .. 2^128-1.
Status set_random_serial(X509* x) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(ssl_error("random serial"));
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) return fail(ssl_error("serial"));
  return {};
}

Status set_validity(X509* x, const Validity& v) {
  auto nb = std::chrono::system_clock::to_time_t(v.not_before);
  auto na = std::chrono::system_clock::to_time_t(v.not_after);
  if (!ASN1_TIME_set(X509_getm_notBefore(x), nb) || !ASN1_TIME_set(X509_getm_notAfter(x), na)) {
    return fail(ssl_error("validity"));
  }
  return {};
}

// Adds an extension written in OpenSSL's configuration form; values here are
// fixed texts of ours, never outside input.
Status add_ext(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(x, ext.get(), -1)) return fail(ssl_error("extension"));
  return {};
}

// CN = text; a text OpenSSL refuses as a common name (over 64 bytes) leaves
// the subject empty, the alternative names then carry the host.
Status set_subject_cn(X509* x, std::string_view cn) {
  X509_NAME* name = X509_get_subject_name(x);
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                  static_cast<int>(cn.size()), -1, 0)) {
    ERR_clear_error();
  }
  return {};
}

Status add_san(X509* x, std::string_view host) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  if (!names) return fail(ssl_error("alternative names"));
  std::string h(host);
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(h.c_str())) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    sk_GENERAL_NAME_push(names.get(), g);
  } else {
    ERR_clear_error();
  }
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (!dns || !ASN1_STRING_set(dns, h.data(), static_cast<int>(h.size()))) {
    ASN1_IA5STRING_free(dns);
    return fail(ssl_error("alternative names"));
  }
  GENERAL_NAME* g = GENERAL_NAME_new();
  GENERAL_NAME_set0_value(g, GEN_DNS, dns);
  // The DNS name goes first, as readers expect; the IP address follows.
  sk_GENERAL_NAME_unshift(names.get(), g);
  if (!X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT)) {
    return fail(ssl_error("alternative names"));
  }
  return {};
}

SystemTime asn1_to_time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!ASN1_TIME_to_tm(t, &tm)) return SystemTime{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Reads a whole file; a missing file carries kFileNotExist.
Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    Error err = sys_error("open", path, e);
    if (e == ENOENT) return fail(Error::with_sentinel(err.text(), kFileNotExist));
    return fail(err);
  }
  auto out = read_to_end(fd, path);
  ::close(fd);
  return out;
}

// The first PEM block of text: its type and DER bytes; nullopt when none.
struct PemBlock {
  std::string type;
  std::string der;
};
std::optional<PemBlock> first_pem_block(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock b{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

}  // namespace

Validity Validity::ForAuthority(SystemTime now) {
  return {now - std::chrono::hours(1), now + std::chrono::hours(24 * 365)};
}

Validity Validity::ForLeaf(SystemTime now) { return {now - std::chrono::hours(1), now + std::chrono::hours(24)}; }

LeafCert::LeafCert(x509_st* cert, evp_pkey_st* key, x509_st* issuer, SystemTime not_after)
    : cert_(cert), key_(key), issuer_(issuer), not_after_(not_after) {
  X509_up_ref(issuer_);
}

LeafCert::~LeafCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
  X509_free(issuer_);
}

std::string LeafCert::ChainPEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert_);
  PEM_write_bio_X509(bio.get(), issuer_);
  return bio_text(bio.get());
}

CertAuthority::~CertAuthority() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

Result<std::shared_ptr<CertAuthority>> CertAuthority::Generate(Validity validity) {
  auto key = new_p256_key();
  if (!key) return fail(wrap(key.error(), "generate CA key"));
  X509Ptr x(X509_new());
  if (!x) return fail(wrap(ssl_error("certificate"), "create CA certificate"));
  if (auto st = set_random_serial(x.get()); !st) return fail(wrap(st.error(), "generate CA serial"));
  auto build = [&]() -> Status {
    if (!X509_set_version(x.get(), 2)) return fail(ssl_error("version"));
    if (auto st = set_validity(x.get(), validity); !st) return st;
    X509_NAME* name = X509_get_subject_name(x.get());
    std::string cn(kCACommonName);
    if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                    static_cast<int>(cn.size()), -1, 0)) {
      return fail(ssl_error("subject"));
    }
    if (!X509_set_issuer_name(x.get(), name)) return fail(ssl_error("issuer"));
    if (!X509_set_pubkey(x.get(), key->get())) return fail(ssl_error("public key"));
    if (auto st = add_ext(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE"); !st) return st;
    if (auto st = add_ext(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign"); !st) return st;
    if (auto st = add_ext(x.get(), x.get(), NID_subject_key_identifier, "hash"); !st) return st;
    if (X509_sign(x.get(), key->get(), EVP_sha256()) <= 0) return fail(ssl_error("sign"));
    return {};
  };
  if (auto st = build(); !st) return fail(wrap(st.error(), "create CA certificate"));
  auto der = cert_der(x.get());
  if (!der) return fail(wrap(der.error(), "create CA certificate"));
  // Parse the encoding back, so the authority in use is exactly what is written.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (!parsed) return fail(wrap(ssl_error("parse"), "parse CA certificate"));
  return std::shared_ptr<CertAuthority>(new CertAuthority(parsed, key->release(), std::move(*der)));
}

Result<std::shared_ptr<CertAuthority>> CertAuthority::LoadPair(const std::string& cert_path,
                                                               const std::string& key_path) {
  auto cert_text = read_file(cert_path);
  if (!cert_text) return fail(cert_text.error());
  auto key_text = read_file(key_path);
  if (!key_text) return fail(key_text.error());
  auto cert_block = first_pem_block(*cert_text);
  if (!cert_block || cert_block->type != "CERTIFICATE") return failf("invalid CA cert PEM");
  auto key_block = first_pem_block(*key_text);
  if (!key_block || key_block->type != "EC PRIVATE KEY") return failf("invalid CA key PEM");

  const auto* kp = reinterpret_cast<const unsigned char*>(key_block->der.data());
  PkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &kp, static_cast<long>(key_block->der.size())));
  if (!key) return fail(wrap(ssl_error("parse key"), "parse CA key"));
  const auto* cp = reinterpret_cast<const unsigned char*>(cert_block->der.data());
  X509Ptr cert(d2i_X509(nullptr, &cp, static_cast<long>(cert_block->der.size())));
  if (!cert) return fail(wrap(ssl_error("parse certificate"), "parse CA cert"));
  if (!(X509_get_extension_flags(cert.get()) & EXFLAG_CA)) return failf("certificate is not a CA");
  // A pair whose halves do not belong together, or an authority past its
  // validity, would only produce leaves that no client accepts.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return failf("CA key does not match CA cert");
  }
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) return failf("CA cert has expired");
  return std::shared_ptr<CertAuthority>(new CertAuthority(cert.release(), key.release(), cert_block->der));
}

Result<std::shared_ptr<CertAuthority>> CertAuthority::LoadOrGenerate(const std::string& dir) {
  if (dir.empty()) return Generate();
  std::string cert_path = (std::filesystem::path(dir) / kCACertFileName).string();
  std::string key_path = (std::filesystem::path(dir) / kCAKeyFileName).string();
  auto loaded = LoadPair(cert_path, key_path);
  if (loaded) return loaded;
  if (!is(loaded.error(), kFileNotExist)) {
    Log().warn("mitm: failed to load persistent CA, regenerating", {{"dir", dir}, {"error", loaded.error()}});
  }
  auto ca = Generate();
  if (!ca) return ca;
  if (auto st = (*ca)->Save(dir); !st) return fail(st.error());
  Log().info("mitm: persistent CA created", {{"cert", cert_path}});
  return ca;
}

Status CertAuthority::Save(const std::string& dir) const {
  if (auto st = make_dirs(dir, 0700); !st) return fail(wrap(st.error(), "create CA dir"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The traditional form of an EC key is SEC 1 ("EC PRIVATE KEY").
  if (!PEM_write_bio_PrivateKey_traditional(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr)) {
    return fail(wrap(ssl_error("encode key"), "marshal CA key"));
  }
  std::string key_pem = bio_text(bio.get());
  std::string cert_path = (std::filesystem::path(dir) / kCACertFileName).string();
  std::string key_path = (std::filesystem::path(dir) / kCAKeyFileName).string();
  if (auto st = replace_file(cert_path, CertPEM(), 0644); !st) return fail(wrap(st.error(), "write CA cert"));
  if (auto st = replace_file(key_path, key_pem, 0600); !st) return fail(wrap(st.error(), "write CA key"));
  return {};
}

std::string CertAuthority::CertPEM() const { return pem_block("CERTIFICATE", der_); }

std::string CertAuthority::CommonName() const {
  X509_NAME* name = X509_get_subject_name(cert_);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

SystemTime CertAuthority::NotAfter() const { return asn1_to_time(X509_get0_notAfter(cert_)); }

Result<std::shared_ptr<const LeafCert>> CertAuthority::GenerateLeaf(std::string_view host, Validity validity) const {
  auto key = new_p256_key();
  if (!key) return fail(wrap(key.error(), "generate leaf key"));
  X509Ptr x(X509_new());
  if (!x) return fail(wrap(ssl_error("certificate"), "create leaf certificate"));
  if (auto st = set_random_serial(x.get()); !st) return fail(wrap(st.error(), "generate leaf serial"));
  // A leaf never outlives its issuer.
  SystemTime ca_end = NotAfter();
  if (ca_end != SystemTime{} && validity.not_after > ca_end) validity.not_after = ca_end;
  auto build = [&]() -> Status {
    if (!X509_set_version(x.get(), 2)) return fail(ssl_error("version"));
    if (auto st = set_validity(x.get(), validity); !st) return st;
    if (auto st = set_subject_cn(x.get(), host); !st) return st;
    if (!X509_set_issuer_name(x.get(), X509_get_subject_name(cert_))) return fail(ssl_error("issuer"));
    if (!X509_set_pubkey(x.get(), key->get())) return fail(ssl_error("public key"));
    if (auto st = add_ext(x.get(), cert_, NID_basic_constraints, "critical,CA:FALSE"); !st) return st;
    if (auto st = add_ext(x.get(), cert_, NID_key_usage, "critical,digitalSignature,keyEncipherment"); !st) {
      return st;
    }
    if (auto st = add_ext(x.get(), cert_, NID_ext_key_usage, "serverAuth"); !st) return st;
    if (auto st = add_ext(x.get(), cert_, NID_authority_key_identifier, "keyid:always"); !st) return st;
    if (auto st = add_san(x.get(), host); !st) return st;
    if (X509_sign(x.get(), key_, EVP_sha256()) <= 0) return fail(ssl_error("sign"));
    return {};
  };
  if (auto st = build(); !st) return fail(wrap(st.error(), "create leaf certificate"));
  return std::make_shared<const LeafCert>(x.release(), key->release(), cert_, validity.not_after);
}

std::shared_ptr<const LeafCert> LeafCertCache::Cached(std::string_view host) {
  std::lock_guard lock(mu_);
  auto it = leaves_.find(std::string(host));
  if (it != leaves_.end() && it->second->not_after() - now_() > kLeafRenewMargin) return it->second;
  return nullptr;
}

Result<std::shared_ptr<const LeafCert>> LeafCertCache::Get(std::string_view host) {
  std::string key(host);
  if (auto leaf = Cached(key)) return leaf;
  auto leaf = ca_->GenerateLeaf(host, Validity::ForLeaf(now_()));
  if (!leaf) return leaf;
  {
    std::lock_guard lock(mu_);
    leaves_[key] = *leaf;
  }
  Log().debug(log_name_ + ": leaf cert generated", {{"hostname", key}});
  return leaf;
}

SystemRoots loadSystemCertsPEM() {
  std::vector<std::string> files;
  if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) files.emplace_back(env);
  files.emplace_back(X509_get_default_cert_file());
  for (const char* f : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    files.emplace_back(f);
  }

  // Every "CERTIFICATE" block that parses, re-encoded; others are skipped.
  auto collect = [](std::string_view text, std::string& out) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) break;
      if (std::strcmp(name, "CERTIFICATE") == 0) {
        const unsigned char* p = data;
        if (X509* c = d2i_X509(nullptr, &p, len)) {
          X509_free(c);
          out += pem_block("CERTIFICATE", std::string_view(reinterpret_cast<char*>(data), static_cast<std::size_t>(len)));
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    ERR_clear_error();
  };

  for (const auto& f : files) {
    auto text = read_file(f);
    if (!text) continue;
    SystemRoots roots;
    collect(*text, roots.pem);
    if (roots.pem.empty()) continue;
    roots.found = true;
    roots.source = f;
    return roots;
  }
  // No bundle file: the certificates of the hashed directory, in name order.
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("SSL_CERT_DIR"); env && *env) dirs.emplace_back(env);
  dirs.emplace_back(X509_get_default_cert_dir());
  for (const auto& d : dirs) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::directory_iterator(d, ec)) entries.push_back(e.path());
    if (ec || entries.empty()) continue;
    std::sort(entries.begin(), entries.end());
    SystemRoots roots;
    for (const auto& e : entries) {
      if (auto text = read_file(e.string())) collect(*text, roots.pem);
    }
    if (roots.pem.empty()) continue;
    roots.found = true;
    roots.source = d;
    return roots;
  }
  return {};
}

Result<std::string> writeTempCertFile(std::string_view pattern, std::string_view bytes, std::string_view what) {
  std::string pat(pattern);
  auto star = pat.rfind('*');
  std::string prefix = star == std::string::npos ? pat : pat.substr(0, star);
  std::string suffix = star == std::string::npos ? std::string() : pat.substr(star + 1);
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / (prefix + "XXXXXX" + suffix)).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return fail(wrap(sys_error("create", tmpl, errno), "mitm: create {} file", what));
  std::string path(buf.data());
  ::fchmod(fd, 0600);
  if (auto st = write_all(fd, bytes, path); !st) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(wrap(st.error(), "mitm: write {} file", what));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(wrap(sys_error("close", path, e), "mitm: close {} file", what));
  }
  return path;
}

}  // namespace brelvox::proxy
