#include "proxy/cert_authority.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "log_capture.h"
#include "test_util.h"
#include "support/tool_skip.h"

namespace brelvox::proxy {
namespace {

using testing::FileMode;
using testing::LogCapture;
using testing::ReadFile;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

// Whether the certificate carries the extension and whether it is critical.
struct ExtInfo {
  bool present = false;
  bool critical = false;
};
ExtInfo ext(X509* x, int nid) {
  int idx = X509_get_ext_by_NID(x, nid, -1);
  if (idx < 0) return {};
  return {true, X509_EXTENSION_get_critical(X509_get_ext(x, idx)) == 1};
}

std::vector<std::string> san_texts(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)) + "bytes");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(CertAuthority, AuthorityHasTheStrictExtensions) {
  auto ca = CertAuthority::Generate();
  ASSERT_TRUE(ca) << ca.error().text();
  X509* x = (*ca)->cert();
  EXPECT_EQ((*ca)->CommonName(), "brelvox MITM CA");
  EXPECT_TRUE(ext(x, NID_basic_constraints).critical);
  EXPECT_TRUE(ext(x, NID_key_usage).critical);
  EXPECT_TRUE(ext(x, NID_subject_key_identifier).present);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_TRUE(X509_get_extension_flags(x) & EXFLAG_CA);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  auto now = std::chrono::system_clock::now();
  auto days = std::chrono::duration_cast<std::chrono::hours>((*ca)->NotAfter() - now).count() / 24;
  EXPECT_GE(days, 364);
  EXPECT_LE(days, 365);
  EXPECT_NE((*ca)->CertPEM().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST(CertAuthority, LeafChainPassesStrictVerification) {
  if (!testing::HaveProgram("openssl")) BRELVOX_SKIP_WITHOUT_TOOL("openssl not installed");
  auto ca = CertAuthority::Generate();
  ASSERT_TRUE(ca);
  TempDir dir;
  WriteFile(dir.file("ca.pem"), (*ca)->CertPEM());
  for (std::string host : {"api.anthropic.com", "127.0.0.1", "localhost", "::1"}) {
    auto leaf = (*ca)->GenerateLeaf(host);
    ASSERT_TRUE(leaf) << leaf.error().text();
    X509* x = (*leaf)->cert();
    EXPECT_TRUE(ext(x, NID_basic_constraints).critical) << host;
    EXPECT_TRUE(ext(x, NID_key_usage).critical) << host;
    EXPECT_TRUE(ext(x, NID_authority_key_identifier).present) << host;
    EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
    WriteFile(dir.file("leaf.pem"), (*leaf)->ChainPEM());
    auto r = RunCommand({"openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", dir.file("ca.pem"),
                         dir.file("leaf.pem")});
    EXPECT_EQ(r.exit_code, 0) << host << ": " << r.output << r.errors;
    auto v = RunCommand({"openssl", "verify", "-x509_strict", "-CAfile", dir.file("ca.pem"), "-verify_hostname",
                         host == "127.0.0.1" || host == "::1" ? "ignored.invalid" : host, dir.file("leaf.pem")});
    if (host == "127.0.0.1" || host == "::1") {
      auto ip = RunCommand({"openssl", "verify", "-x509_strict", "-CAfile", dir.file("ca.pem"), "-verify_ip", host,
                            dir.file("leaf.pem")});
      EXPECT_EQ(ip.exit_code, 0) << host << ": " << ip.output << ip.errors;
    } else {
      EXPECT_EQ(v.exit_code, 0) << host << ": " << v.output << v.errors;
    }
  }
}

TEST(CertAuthority, IPAddressLeafCarriesBothNameForms) {
  auto ca = CertAuthority::Generate();
  ASSERT_TRUE(ca);
  auto leaf = (*ca)->GenerateLeaf("127.0.0.1");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(san_texts((*leaf)->cert()), (std::vector<std::string>{"DNS:127.0.0.1", "IP:4bytes"}));
  auto named = (*ca)->GenerateLeaf("api.openai.com");
  ASSERT_TRUE(named);
  EXPECT_EQ(san_texts((*named)->cert()), (std::vector<std::string>{"DNS:api.openai.com"}));
}

TEST(CertAuthority, LeafNeverOutlivesTheAuthority) {
  auto now = std::chrono::system_clock::now();
  auto ca = CertAuthority::Generate({now - std::chrono::hours(1), now + std::chrono::hours(3)});
  ASSERT_TRUE(ca);
  auto leaf = (*ca)->GenerateLeaf("example.com");
  ASSERT_TRUE(leaf);
  EXPECT_LE((*leaf)->not_after(), (*ca)->NotAfter());
}

TEST(CertAuthority, PersistentAuthorityIsCreatedThenLoaded) {
  TempDir tmp;
  std::string dir = tmp.file("nested/ca");
  LogCapture logs;
  auto first = CertAuthority::LoadOrGenerate(dir);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(logs.has("mitm: persistent CA created"));
  EXPECT_FALSE(logs.has("mitm: failed to load persistent CA, regenerating"));
  EXPECT_EQ(FileMode(dir), 0700);
  EXPECT_EQ(FileMode(tmp.file("nested")), 0700);
  EXPECT_EQ(FileMode(dir + "/mitm-ca.pem"), 0644);
  EXPECT_EQ(FileMode(dir + "/mitm-ca-key.pem"), 0600);
  EXPECT_NE(ReadFile(dir + "/mitm-ca-key.pem").find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);

  LogCapture second_logs;
  auto second = CertAuthority::LoadOrGenerate(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->CertDER(), (*first)->CertDER());
  EXPECT_FALSE(second_logs.has("mitm: persistent CA created"));
  // Leaves of the reloaded authority chain to the stored certificate.
  auto leaf = (*second)->GenerateLeaf("api.openai.com");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(X509_verify((*leaf)->cert(), X509_get0_pubkey((*first)->cert())), 1);
}

TEST(CertAuthority, BrokenStoredAuthorityIsReplaced) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> damage;
    std::string want_error;
  };
  std::vector<Case> cases = {
      {"key block of another type",
       [](const std::string& dir) {
         std::string key = ReadFile(dir + "/mitm-ca-key.pem");
         for (auto* from : {"BEGIN EC PRIVATE KEY", "END EC PRIVATE KEY"}) {
           std::string f = from;
           key.replace(key.find(f), f.size(), f.substr(0, f.find("EC")) + "PRIVATE KEY");
         }
         WriteFile(dir + "/mitm-ca-key.pem", key);
       },
       "invalid CA key PEM"},
      {"certificate file without a certificate",
       [](const std::string& dir) { WriteFile(dir + "/mitm-ca.pem", "not pem"); }, "invalid CA cert PEM"},
      {"certificate that is not an authority",
       [](const std::string& dir) {
         auto ca = CertAuthority::Generate();
         auto leaf = (*ca)->GenerateLeaf("example.com");
         std::string chain = (*leaf)->ChainPEM();
         WriteFile(dir + "/mitm-ca.pem", chain.substr(0, chain.find("-----END CERTIFICATE-----") + 26));
       },
       "certificate is not a CA"},
      {"key of another authority",
       [](const std::string& dir) {
         TempDir other;
         auto ca = CertAuthority::Generate();
         ASSERT_TRUE((*ca)->Save(other.path()));
         WriteFile(dir + "/mitm-ca-key.pem", ReadFile(other.path() + "/mitm-ca-key.pem"));
       },
       "CA key does not match CA cert"},
      {"expired authority",
       [](const std::string& dir) {
         auto now = std::chrono::system_clock::now();
         auto ca = CertAuthority::Generate({now - std::chrono::hours(48), now - std::chrono::hours(1)});
         ASSERT_TRUE((*ca)->Save(dir));
       },
       "CA cert has expired"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto original = CertAuthority::LoadOrGenerate(tmp.path());
    ASSERT_TRUE(original);
    c.damage(tmp.path());
    LogCapture logs;
    auto replaced = CertAuthority::LoadOrGenerate(tmp.path());
    ASSERT_TRUE(replaced) << c.name << ": " << replaced.error().text();
    auto warnings = logs.find("mitm: failed to load persistent CA, regenerating");
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_NE(warnings[0].attr("error").find(c.want_error), std::string::npos)
        << c.name << ": " << warnings[0].attr("error");
    EXPECT_NE((*replaced)->CertDER(), (*original)->CertDER()) << c.name;
    // The files now hold the new authority.
    auto reloaded = CertAuthority::LoadPair(tmp.path() + "/mitm-ca.pem", tmp.path() + "/mitm-ca-key.pem");
    ASSERT_TRUE(reloaded) << c.name << ": " << reloaded.error().text();
    EXPECT_EQ((*reloaded)->CertDER(), (*replaced)->CertDER()) << c.name;
    EXPECT_EQ(FileMode(tmp.path() + "/mitm-ca-key.pem"), 0600) << c.name;
  }
}

TEST(CertAuthority, MissingFilesRegenerateSilently) {
  TempDir tmp;
  auto first = CertAuthority::LoadOrGenerate(tmp.path());
  ASSERT_TRUE(first);
  std::filesystem::remove(tmp.path() + "/mitm-ca-key.pem");
  LogCapture logs;
  auto second = CertAuthority::LoadOrGenerate(tmp.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(logs.has("mitm: failed to load persistent CA, regenerating"));
  EXPECT_NE((*second)->CertDER(), (*first)->CertDER());
}

TEST(CertAuthority, EmptyDirectoryMakesEphemeralAuthorities) {
  auto a = CertAuthority::LoadOrGenerate("");
  auto b = CertAuthority::LoadOrGenerate("");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE((*a)->CertDER(), (*b)->CertDER());
}

TEST(CertAuthority, KeyFileThatIsASymlinkIsRefused) {
  TempDir tmp;
  WriteFile(tmp.file("elsewhere"), "x");
  std::filesystem::create_symlink(tmp.file("elsewhere"), tmp.file("mitm-ca-key.pem"));
  auto ca = CertAuthority::Generate();
  auto st = (*ca)->Save(tmp.path());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("write CA key"), std::string::npos) << st.error().text();
  EXPECT_EQ(ReadFile(tmp.file("elsewhere")), "x");
}

TEST(LeafCertCache, ReusesLeavesAndRenewsThemBeforeExpiry) {
  auto ca = CertAuthority::Generate();
  ASSERT_TRUE(ca);
  LeafCertCache cache(*ca, "test");
  auto now = std::chrono::system_clock::now();
  cache.SetClock([&] { return now; });
  LogCapture logs;
  EXPECT_EQ(cache.Cached("api.openai.com"), nullptr);  // a lookup never signs
  auto a = cache.Get("api.openai.com");
  auto b = cache.Get("api.openai.com");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(cache.Cached("api.openai.com").get(), a->get());
  EXPECT_EQ(logs.find("test: leaf cert generated").size(), 1u);
  auto other = cache.Get("API.openai.com");  // names are exact
  EXPECT_NE(other->get(), a->get());

  now += std::chrono::hours(23) + std::chrono::minutes(30);
  EXPECT_EQ(cache.Cached("api.openai.com"), nullptr);  // due for renewal
  auto renewed = cache.Get("api.openai.com");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->get(), a->get());
  EXPECT_GT((*renewed)->not_after(), (*a)->not_after());
}

TEST(TempCertFile, MadePrivateFromThePattern) {
  auto path = writeTempCertFile("mitm-extra-ca-*.pem", "bytes", "extra CA cert");
  ASSERT_TRUE(path) << path.error().text();
  auto name = std::filesystem::path(*path).filename().string();
  EXPECT_EQ(name.rfind("mitm-extra-ca-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".pem");
  EXPECT_EQ(FileMode(*path), 0600);
  EXPECT_EQ(ReadFile(*path), "bytes");
  std::filesystem::remove(*path);
}

TEST(SystemRoots, FollowsSSLCertFile) {
  TempDir tmp;
  auto ca = CertAuthority::Generate();
  WriteFile(tmp.file("bundle.pem"), "junk\n" + (*ca)->CertPEM() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", tmp.file("bundle.pem").c_str(), 1);
  auto roots = loadSystemCertsPEM();
  if (old) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  EXPECT_TRUE(roots.found);
  EXPECT_EQ(roots.pem, (*ca)->CertPEM());  // the unparsable block is left out
}

}  // namespace
}  // namespace brelvox::proxy
