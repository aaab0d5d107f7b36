#pragma once
// Self-update: download the release file for this platform from the master
// server, verify it, and replace the running executable with it.
//
// Verification, before anything is replaced: the server URL must be https
// (plain http only towards a loopback host); the SHA-256 digest published
// next to the release file ("<file>.sha256", sha256sum format or the bare hex
// digest) must match the download; and when the build carries a release
// public key, the Ed25519 signature published next to it ("<file>.sig", 64
// raw bytes or their base64) must verify over the whole file. A file that
// fails is never applied.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace brelvox::client {

inline constexpr std::int64_t kSelfUpdateMaxBytes = 268435456;  // 256 MiB
inline constexpr std::chrono::seconds kSelfUpdateTimeout{300};

// One HTTP exchange (http_do, or a stand-in in tests).
using SelfUpdateHTTPClient = std::function<Result<HttpResponse>(const Context&, const HttpRequest&)>;

struct SelfUpdateOptions {
  // Master server origin (required); a path prefix is kept.
  std::string server_url{};
  // Platform of the wanted release; empty: the running one.
  std::string target_os{};
  std::string target_arch{};
  // Empty: newSelfUpdateHTTPClient(timeout).
  SelfUpdateHTTPClient http_client{};
  // Replaces the running executable with the bytes read from fd (from its
  // current offset). Empty: replace_executable on the executable path.
  std::function<Status(int fd)> apply{};
  // Empty: current_executable_path.
  std::function<Result<std::string>()> executable_path{};
  // Largest accepted download; zero or less: kSelfUpdateMaxBytes.
  std::int64_t max_bytes = 0;
  // Directory of the temporary download; empty: the system's ($TMPDIR, /tmp).
  std::string temp_dir{};
  // Whole download; zero or less: kSelfUpdateTimeout.
  std::chrono::nanoseconds timeout{0};
  // Receives the progress line; empty: no progress output.
  std::function<void(std::string_view)> progress{};
  // Base64 Ed25519 public key (raw 32 bytes or DER). Unset:
  // selfUpdateReleasePublicKey(); empty: no signature check.
  std::optional<std::string> release_public_key{};
};

struct SelfUpdateResult {
  std::string filename;
  std::int64_t bytes = 0;
  std::string executable_path;
};

struct ResolvedServerURL {
  std::string url;
  std::string source;  // "--server", "SERVER_URL" or "credentials"
};

// The stored login's server URL (usable or expired alike), or none.
using StoredServerURLLookup = std::function<std::optional<std::string>()>;

// The explicit value, else SERVER_URL, else the stored login's server URL,
// normalised.
Result<ResolvedServerURL> ResolveSelfUpdateServerURL(std::string_view explicit_url,
                                                     const StoredServerURLLookup& stored);

// Blanks and trailing "/" removed; must be an http(s) URL with a host and no
// user information, query or fragment (a path is kept).
Result<std::string> normalizeSelfUpdateServerURL(std::string_view text);

Result<std::string> SelfUpdateFilename(std::string_view os, std::string_view arch);

// The running platform as release names spell it ("linux", "amd64").
std::string selfUpdateRuntimeOS();
std::string selfUpdateRuntimeArch();

Result<SelfUpdateResult> SelfUpdate(const Context& ctx, SelfUpdateOptions opts);

// The build's release public key; a build without one takes the environment
// variable BRELVOX_RELEASE_PUBLIC_KEY instead (empty: no signature check).
std::string selfUpdateReleasePublicKey();

// http_do with the whole-request time-out (zero or less: 300 s), 15 s for the
// connection set-up including TLS, 30 s for the response headers.
SelfUpdateHTTPClient newSelfUpdateHTTPClient(std::chrono::nanoseconds timeout = {});

// "0 B", "1023 B", "1.0 KiB", "1.0 MiB", "1.5 GiB".
std::string formatSelfUpdateBytes(std::int64_t n);

// The "\rDownloading ..." line, redrawn at most every 250 ms while bytes
// arrive. Without an output it does nothing.
class SelfUpdateProgress {
 public:
  using Clock = std::chrono::steady_clock;
  SelfUpdateProgress(std::function<void(std::string_view)> output, std::string filename,
                     std::chrono::nanoseconds timeout);

  void start();
  void set_total(std::int64_t total);
  void write(std::size_t n);
  // Once only: the last draw and the end of the line.
  void finish();

  std::int64_t written() const { return written_; }
  // The line as it would be drawn now.
  std::string line() const;

 private:
  void draw(bool force);

  std::function<void(std::string_view)> output_;
  std::string filename_;
  std::int64_t total_ = -1;
  std::chrono::nanoseconds timeout_;
  std::int64_t written_ = 0;
  std::optional<Clock::time_point> last_printed_;
  bool finished_ = false;
};

}  // namespace brelvox::client
