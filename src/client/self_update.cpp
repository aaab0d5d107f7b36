#include "client/self_update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/duration.h"
#include "base/file_write.h"
#include "base/self_replace.h"
#include "base/text.h"
#include "base/url.h"
#include "buildinfo/build_info.h"
#include "client/client_hello.h"
#include "logging/logging.h"
#include "client/ws_proxy_env.h"

namespace brelvox::client {
namespace {

const logging::Logger& selfUpdateLog() {
  static const logging::Logger logger = logging::For("client.self-update");
  return logger;
}

constexpr std::size_t kSidecarMaxBytes = 4096;

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::int64_t declared_length(const HttpResponse& head) {
  std::string cl = head.header("Content-Length");
  std::int64_t v = -1;
  auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
  if (cl.empty() || ec != std::errc() || p != cl.data() + cl.size() || v < 0) return -1;
  return v;
}

// The temporary download: closed and removed on every exit.
struct TempDownload {
  std::string path;
  int fd = -1;
  ~TempDownload() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<std::string> decode_public_key(std::string_view b64) {
  auto raw = base64::decode(trim_space(b64));
  if (!raw) return fail(wrap(raw.error(), "release public key is not valid base64"));
  return *raw;
}

Result<std::unique_ptr<EVP_PKEY, EvpPkeyFree>> load_ed25519_key(std::string_view b64) {
  auto raw = decode_public_key(b64);
  if (!raw) return fail(raw.error());
  EVP_PKEY* key = nullptr;
  if (raw->size() == 32) {
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                      raw->size());
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
    key = d2i_PUBKEY(nullptr, &p, static_cast<long>(raw->size()));
    if (key && EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  if (!key) return fail(Error("release public key is not an Ed25519 public key"));
  return std::unique_ptr<EVP_PKEY, EvpPkeyFree>(key);
}

// Reads a small file published next to the release file.
Result<std::string> fetch_sidecar(const Context& ctx, const SelfUpdateHTTPClient& http, const std::string& base_url,
                                  const std::string& name, bool allow_http) {
  HttpRequest req;
  req.url = base_url + "/download/" + path_escape(name);
  req.allow_http = allow_http;
  req.max_response_bytes = kSidecarMaxBytes;
  auto resp = http(ctx, req);
  if (!resp) return fail(wrap(resp.error(), "download {}", name));
  if (resp->status != 200) return failf("download {} failed (HTTP {})", name, resp->status);
  return std::move(resp->body);
}

Status check_digest(std::string_view published, std::string_view actual_hex) {
  std::string_view text = trim_space(published);
  // sha256sum writes "<hex>  <name>"; the bare hex digest is accepted too.
  auto end = text.find_first_of(" \t\r\n");
  std::string_view want = text.substr(0, end);
  if (want.size() != 64 || want.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return fail(Error("published SHA-256 digest is malformed"));
  }
  if (!equal_fold_ascii(want, actual_hex)) {
    return failf("SHA-256 digest mismatch (published {}, downloaded {})", to_lower_ascii(want), actual_hex);
  }
  return {};
}

Status check_signature(std::string_view published, EVP_PKEY* key, int fd, std::int64_t size) {
  std::string sig(published);
  if (sig.size() != 64) {
    auto decoded = base64::decode(trim_space(published));
    if (!decoded) return fail(Error("published signature is malformed"));
    sig = std::move(*decoded);
  }
  if (sig.size() != 64) return fail(Error("published signature is malformed"));
  // Ed25519 signs the whole message in one pass; the file is mapped rather
  // than read into memory.
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return fail(sys_error("map downloaded file", "", errno));
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             static_cast<const unsigned char*>(data), static_cast<std::size_t>(size)) == 1;
  ::munmap(data, static_cast<std::size_t>(size));
  if (!ok) return fail(Error("signature does not match the release public key"));
  return {};
}

std::string system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

}  // namespace

Result<std::string> normalizeSelfUpdateServerURL(std::string_view text) {
  std::string_view s = trim_space(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return fail(Error("server URL is required (pass --server, set SERVER_URL, or log in first)"));
  auto u = parse_url(s);
  const Error bad("server URL must be an HTTP(S) origin");
  if (!u) return fail(bad);
  if (u->scheme != "http" && u->scheme != "https") return fail(bad);
  if (u->host.empty() || u->hostname().empty() || u->username || !u->opaque.empty()) return fail(bad);
  if (!u->raw_query.empty() || u->force_query || !u->fragment.empty() || s.find('#') != std::string_view::npos) {
    return fail(bad);
  }
  return std::string(s);
}

Result<ResolvedServerURL> ResolveSelfUpdateServerURL(std::string_view explicit_url,
                                                     const StoredServerURLLookup& stored) {
  ResolvedServerURL r;
  r.url = std::string(trim_space(explicit_url));
  r.source = "--server";
  if (r.url.empty()) {
    const char* env = std::getenv("SERVER_URL");
    r.url = std::string(trim_space(env ? env : ""));
    r.source = "SERVER_URL";
  }
  if (r.url.empty() && stored) {
    if (auto s = stored()) {
      r.url = std::string(trim_space(*s));
      r.source = "credentials";
    }
  }
  auto norm = normalizeSelfUpdateServerURL(r.url);
  if (!norm) return fail(norm.error());
  r.url = std::move(*norm);
  selfUpdateLog().debug("resolved self-update server", {{"server_source", r.source}});
  return r;
}

Result<std::string> SelfUpdateFilename(std::string_view os, std::string_view arch) {
  if (os == "linux" && arch == "amd64") return std::string("brelvox-linux-amd64");
  if (os == "linux" && arch == "arm64") return std::string("brelvox-linux-arm64");
  if (os == "darwin" && arch == "amd64") return std::string("brelvox-darwin-amd64");
  if (os == "darwin" && arch == "arm64") return std::string("brelvox-darwin-arm64");
  if (os == "windows" && arch == "amd64") return std::string("brelvox-windows-amd64.exe");
  return failf("unsupported platform for self-update: {}/{}", os, arch);
}

// The release names of the platform this program was built for, which is
// the one it runs on.
std::string selfUpdateRuntimeOS() { return std::string(BuildOS()); }

std::string selfUpdateRuntimeArch() { return std::string(BuildArch()); }

std::string selfUpdateReleasePublicKey() {
  if (!buildinfo::ReleasePublicKey.empty()) return std::string(buildinfo::ReleasePublicKey);
  // Only a build without a key listens to the environment: a key there can
  // add a check, never replace one the build carries.
  const char* env = std::getenv("BRELVOX_RELEASE_PUBLIC_KEY");
  return env ? std::string(env) : std::string();
}

SelfUpdateHTTPClient newSelfUpdateHTTPClient(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kSelfUpdateTimeout;
  auto whole = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  return [whole](const Context& ctx, const HttpRequest& in) {
    HttpRequest req = in;
    req.timeout = whole;
    req.connect_timeout = std::chrono::seconds(15);
    req.response_header_timeout = std::chrono::seconds(30);
    if (auto st = use_env_proxy(req); !st) return Result<HttpResponse>(fail(st.error()));
    return http_do(ctx, req);
  };
}

std::string formatSelfUpdateBytes(std::int64_t n) {
  if (n >= (std::int64_t(1) << 30)) return fmt::format("{:.1f} GiB", double(n) / double(std::int64_t(1) << 30));
  if (n >= (std::int64_t(1) << 20)) return fmt::format("{:.1f} MiB", double(n) / double(std::int64_t(1) << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KiB", double(n) / 1024.0);
}

SelfUpdateProgress::SelfUpdateProgress(std::function<void(std::string_view)> output, std::string filename,
                                       std::chrono::nanoseconds timeout)
    : output_(std::move(output)), filename_(std::move(filename)), timeout_(timeout) {}

std::string SelfUpdateProgress::line() const {
  if (total_ <= 0) {
    return fmt::format("\rDownloading {}: {} [timeout {}]", filename_, formatSelfUpdateBytes(written_),
                       format_duration(timeout_));
  }
  std::int64_t pct = written_ * 100 / total_;
  if (pct > 100) pct = 100;
  return fmt::format("\rDownloading {}: {} / {} ({}%) [timeout {}]", filename_, formatSelfUpdateBytes(written_),
                     formatSelfUpdateBytes(total_), pct, format_duration(timeout_));
}

void SelfUpdateProgress::draw(bool force) {
  if (!output_) return;
  auto now = Clock::now();
  if (!force && last_printed_ && now - *last_printed_ < std::chrono::milliseconds(250)) return;
  last_printed_ = now;
  output_(line());
}

void SelfUpdateProgress::start() { draw(true); }

void SelfUpdateProgress::set_total(std::int64_t total) {
  total_ = total;
  draw(true);
}

void SelfUpdateProgress::write(std::size_t n) {
  written_ += static_cast<std::int64_t>(n);
  draw(false);
}

void SelfUpdateProgress::finish() {
  if (finished_ || !output_) return;
  finished_ = true;
  draw(true);
  output_("\n");
}

Result<SelfUpdateResult> SelfUpdate(const Context& ctx, SelfUpdateOptions opts) {
  auto server = normalizeSelfUpdateServerURL(opts.server_url);
  if (!server) return fail(server.error());
  auto parsed = parse_url(*server);
  if (!parsed) return fail(Error("server URL must be an HTTP(S) origin"));
  // The executable is code we are about to run: plain http only where no
  // network lies between us and the server.
  bool loopback = is_loopback_host(parsed->hostname());
  if (parsed->scheme != "https" && !loopback) {
    return fail(Error("self-update requires an https server URL (plain http is accepted only for loopback hosts)"));
  }

  std::string os = opts.target_os.empty() ? selfUpdateRuntimeOS() : opts.target_os;
  std::string arch = opts.target_arch.empty() ? selfUpdateRuntimeArch() : opts.target_arch;
  auto filename_r = SelfUpdateFilename(os, arch);
  if (!filename_r) return fail(filename_r.error());
  const std::string filename = *filename_r;

  auto timeout = opts.timeout > std::chrono::nanoseconds::zero() ? opts.timeout
                                                                 : std::chrono::nanoseconds(kSelfUpdateTimeout);
  auto [dctx, cancel] = with_timeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(timeout));
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  SelfUpdateHTTPClient http = opts.http_client ? opts.http_client : newSelfUpdateHTTPClient(timeout);
  auto apply = opts.apply;
  auto exe_path_fn = opts.executable_path ? opts.executable_path : current_executable_path;
  std::string public_key = opts.release_public_key ? *opts.release_public_key : selfUpdateReleasePublicKey();
  // A configured key that cannot be read fails closed, before any download.
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> key;
  if (!trim_space(public_key).empty()) {
    auto k = load_ed25519_key(public_key);
    if (!k) return fail(wrap(k.error(), "verify {}", filename));
    key = std::move(*k);
  }

  const std::string url_path = "/download/" + path_escape(filename);
  const std::int64_t limit = opts.max_bytes > 0 ? opts.max_bytes : kSelfUpdateMaxBytes;
  selfUpdateLog().debug("downloading self-update binary", {{"platform", os + "/" + arch},
                                                           {"filename", filename},
                                                           {"url_path", url_path},
                                                           {"max_bytes", limit}});

  HttpRequest req;
  req.method = "GET";
  req.url = *server + url_path;
  req.allow_http = loopback;
  // The cap is ours (the copy stops once it passes the limit); the client's
  // own must not cut in first.
  req.max_response_bytes = std::numeric_limits<std::size_t>::max();

  SelfUpdateProgress progress(opts.progress, filename, timeout);
  progress.start();
  struct FinishOnExit {
    SelfUpdateProgress& p;
    ~FinishOnExit() { p.finish(); }
  } finish_on_exit{progress};

  TempDownload tmp;
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return fail(Error("sha256: cannot initialise"));
  long rejected_status = 0;
  bool too_large = false;
  std::optional<Error> temp_error;
  std::int64_t copied = 0;

  req.on_headers = [&](const HttpResponse& head) -> Status {
    if (head.status != 200) {
      rejected_status = head.status;
      return fail(Error("rejected"));
    }
    std::int64_t declared = declared_length(head);
    if (declared > limit) {
      too_large = true;
      return fail(Error("too large"));
    }
    progress.set_total(declared);
    std::string dir = opts.temp_dir.empty() ? system_temp_dir() : opts.temp_dir;
    std::string pattern = dir + "/brelvox-self-update-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      temp_error = wrap(sys_error("create", pattern, errno), "create self-update temporary file");
      return fail(*temp_error);
    }
    tmp.fd = fd;
    tmp.path = name.data();
    return {};
  };
  req.on_body = [&](std::string_view chunk) -> Status {
    if (copied + static_cast<std::int64_t>(chunk.size()) > limit) {
      too_large = true;
      return fail(Error("too large"));
    }
    if (auto st = write_all(tmp.fd, chunk, tmp.path); !st) return st;
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    copied += static_cast<std::int64_t>(chunk.size());
    progress.write(chunk.size());
    return {};
  };

  auto download_failed = [&](const Error& err) {
    selfUpdateLog().warn("self-update download failed", {{"filename", filename}, {"error", err}});
    auto derr = dctx.err();
    if (is_timeout(err) || (derr && derr->is(kDeadlineExceeded))) {
      return failf("download {} timed out after {}", filename, format_duration(timeout));
    }
    return fail(wrap(err, "download {}", filename));
  };

  auto resp = http(dctx, req);
  if (rejected_status != 0) {
    selfUpdateLog().warn("self-update download rejected", {{"filename", filename}, {"status", rejected_status}});
    return failf("download {} failed (HTTP {})", filename, rejected_status);
  }
  if (too_large || (!resp && resp.error().is(kResponseTooLarge))) {
    return failf("download {} exceeds {} bytes", filename, limit);
  }
  if (temp_error) return fail(*temp_error);
  if (!resp) return download_failed(resp.error());
  if (tmp.fd < 0) return failf("download {} failed (HTTP {})", filename, resp->status);
  progress.finish();

  if (copied == 0) return failf("download {} returned an empty binary", filename);
  if (::fsync(tmp.fd) != 0) return fail(sys_error("sync downloaded", filename, errno));
  if (::lseek(tmp.fd, 0, SEEK_SET) != 0) return fail(sys_error("rewind downloaded", filename, errno));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &digest_len) != 1) return fail(Error("sha256: cannot finish"));
  const std::string actual_hex = to_hex(digest, digest_len);

  auto published = fetch_sidecar(dctx, http, *server, filename + ".sha256", loopback);
  if (!published) return fail(wrap(published.error(), "verify {}", filename));
  if (auto st = check_digest(*published, actual_hex); !st) return fail(wrap(st.error(), "verify {}", filename));
  if (key) {
    auto sig = fetch_sidecar(dctx, http, *server, filename + ".sig", loopback);
    if (!sig) return fail(wrap(sig.error(), "verify {}", filename));
    if (auto st = check_signature(*sig, key.get(), tmp.fd, copied); !st) {
      return fail(wrap(st.error(), "verify {}", filename));
    }
  }
  selfUpdateLog().debug("self-update binary verified",
                        {{"filename", filename}, {"sha256", actual_hex}, {"signed", bool(key)}});

  auto exe = exe_path_fn();
  if (!exe) return fail(wrap(exe.error(), "resolve current executable"));
  Status applied = apply ? apply(tmp.fd) : replace_executable(*exe, tmp.fd);
  if (!applied) {
    const Error& err = applied.error();
    selfUpdateLog().warn("self-update replacement failed",
                         {{"filename", filename}, {"bytes", copied}, {"executable", *exe}, {"error", err}});
    if (err.is(kPermissionDenied)) {
      return fail(wrap(err,
                       "replace executable {}: permission denied; rerun with appropriate privileges or install to a "
                       "user-writable PREFIX",
                       *exe));
    }
    return fail(wrap(err, "replace executable {}", *exe));
  }
  selfUpdateLog().info("self-update completed", {{"filename", filename}, {"bytes", copied}, {"executable", *exe}});
  return SelfUpdateResult{filename, copied, *exe};
}

}  // namespace brelvox::client
