#include "client/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/terminal_safe.h"
#include "base/text.h"
#include "base/url.h"
#include "client/ws_proxy_env.h"

namespace brelvox::client {

namespace {

constexpr std::size_t kMaxCredentialsBytes = 1u << 20;
constexpr std::size_t kMaxLoginAnswerBytes = 1u << 20;
constexpr std::int64_t kMaxServerErrorBytes = 512;
constexpr std::int64_t kMaxRetryAfterBytes = 64;

// Creates dir (and missing parents) with mode 0700; an existing one must be a
// directory of this user, and loses any group or other access.
Status ensure_private_dir(const std::string& dir) {
  BRELVOX_TRY(make_dirs(dir, 0700));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(sys_error("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return failf("{} is not a directory", dir);
  if (st.st_uid != ::geteuid()) return failf("{} is not owned by the current user", dir);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(sys_error("chmod", dir, errno));
  return {};
}

Status read_time(json::ObjectReader& r, std::string_view name, Time& out) {
  return r.get_with(name, [&](const json::Value& v, const std::string& path) -> Status {
    auto s = json::as_string(v, path);
    if (!s) return fail(s.error());
    auto t = parse_rfc3339(*s);
    if (!t) return fail(wrap(t.error(), "{}", path));
    out = *t;
    return {};
  });
}

Result<Credentials> decode_credentials(const json::Value& v) {
  auto r = json::ObjectReader::open(v);
  if (!r) return fail(r.error());
  Credentials c;
  for (auto st : {r->get("server_url", c.server_url), r->get("token", c.token), read_time(*r, "expires_at", c.expires_at),
                  r->get("username", c.username), r->get("last_master_url", c.last_master_url)}) {
    if (!st) return fail(st.error());
  }
  return c;
}

std::string server_text(std::string_view text, std::int64_t max) {
  return std::string(trim_space(terminalSafeBounded(text, max, false)));
}

}  // namespace

bool Credentials::Valid() const { return !token.empty() && Time::now().before(expires_at); }

bool TokenAllowedFor(const Credentials& creds, std::string_view url) {
  return !creds.server_url.empty() && same_origin(creds.server_url, url);
}

bool ValidProfileName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string Profile() {
  const char* p = std::getenv("BRELVOX_PROFILE");
  if (!p || !ValidProfileName(p)) return "";
  return p;
}

void SetProfile(std::string_view name) {
  if (name.empty()) {
    ::unsetenv("BRELVOX_PROFILE");
  } else if (ValidProfileName(name)) {
    ::setenv("BRELVOX_PROFILE", std::string(name).c_str(), 1);
  }
}

std::string CredentialsPath() {
  std::string dir;
  if (const char* d = std::getenv("BRELVOX_CONFIG_DIR"); d && *d) {
    dir = d;
  } else {
    const char* home = std::getenv("HOME");
    dir = (std::filesystem::path(home && *home ? home : ".") / ".brelvox").string();
  }
  std::string profile = Profile();
  std::string name = profile.empty() ? "credentials.json" : "credentials-" + profile + ".json";
  std::string out = (std::filesystem::path(dir) / name).lexically_normal().string();
  return out;
}

std::string EncodeCredentials(const Credentials& c) {
  json::Writer w(true);
  w.begin_object();
  w.member("server_url", c.server_url);
  w.member("token", c.token);
  w.member("expires_at", format_rfc3339_nano(c.expires_at));
  w.member("username", c.username);
  if (!c.last_master_url.empty()) w.member("last_master_url", c.last_master_url);
  w.end_object();
  std::string out = w.take();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<Credentials> LoadCredentials() {
  const std::string path = CredentialsPath();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::size_t>(st.st_size) > kMaxCredentialsBytes) {
    ::close(fd);
    return std::nullopt;
  }
  auto data = read_to_end(fd, path, kMaxCredentialsBytes);
  ::close(fd);
  if (!data || data->size() > kMaxCredentialsBytes) return std::nullopt;
  auto v = json::parse(*data, kMaxCredentialsBytes);
  if (!v || !v->is_object()) return std::nullopt;
  auto c = decode_credentials(*v);
  if (!c) return std::nullopt;
  return *c;
}

Status SaveCredentials(const Credentials& creds) {
  const std::string path = CredentialsPath();
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto st = ensure_private_dir(dir); !st) return fail(wrap(st.error(), "create credentials directory"));
  std::string data = EncodeCredentials(creds);
  if (auto st = replace_file(path, data, 0600); !st) return fail(wrap(st.error(), "write credentials file"));
  return {};
}

Status ClearCredentials() {
  const std::string path = CredentialsPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(wrap(sys_error("remove", path, errno), "remove credentials"));
  }
  return {};
}

Result<Credentials> Login(std::string_view server_base_url, std::string_view username, std::string_view password,
                          const Context& ctx) {
  json::Writer body;
  body.begin_object().member("password", password).member("username", username).end_object();

  HttpRequest req;
  req.method = "POST";
  req.url = std::string(server_base_url) + "/api/auth/login";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.take();
  req.timeout = kLoginTimeout;
  req.max_response_bytes = kMaxLoginAnswerBytes;
  if (auto st = use_env_proxy(req); !st) return fail(wrap(st.error(), "login request"));
  auto resp = http_do(ctx, req);
  if (!resp) return fail(wrap(resp.error(), "login request"));

  if (resp->status == 200) {
    auto v = json::parse(resp->body, kMaxLoginAnswerBytes);
    if (!v) return fail(wrap(v.error(), "decode login response"));
    auto r = json::ObjectReader::open(*v);
    if (!r) return fail(wrap(r.error(), "decode login response"));
    Credentials c;
    c.server_url = std::string(server_base_url);
    std::string role;
    for (auto st : {r->get("token", c.token), read_time(*r, "expires_at", c.expires_at), r->get("username", c.username),
                    r->get("role", role)}) {
      if (!st) return fail(wrap(st.error(), "decode login response"));
    }
    // Without a token there is no login, whatever the status says.
    if (c.token.empty()) return failf("decode login response: missing token");
    return c;
  }

  std::string error_text;
  if (auto v = json::parse(resp->body, kMaxLoginAnswerBytes); v && v->is_object()) {
    if (auto r = json::ObjectReader::open(*v)) (void)r->get("error", error_text);
  }
  if (std::string shown = server_text(error_text, kMaxServerErrorBytes); !shown.empty()) return fail(Error(shown));
  if (resp->status == 429) {
    std::string retry = server_text(resp->header("Retry-After"), kMaxRetryAfterBytes);
    if (!retry.empty()) return failf("rate limited, try again in {} seconds", retry);
    return failf("too many login attempts, try again later");
  }
  return failf("login failed (HTTP {})", resp->status);
}

}  // namespace brelvox::client
