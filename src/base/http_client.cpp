#include "base/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "base/url.h"

namespace brelvox {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= '0' && c <= '9') continue;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

bool valid_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

void global_init() {
  // curl_global_init is not safe to race with itself; a function-local static is.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The URL as it appears in error texts: a password in the user information
// and the values of credential-like query parameters are replaced, since error
// texts end up in logs.
std::string redacted_url(std::string_view url) {
  std::string out(url);
  auto scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    std::size_t auth_start = scheme_end + 3;
    std::size_t auth_end = out.find_first_of("/?#", auth_start);
    if (auth_end == std::string::npos) auth_end = out.size();
    auto at = out.rfind('@', auth_end);
    if (at != std::string::npos && at >= auth_start) {
      auto colon = out.find(':', auth_start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  auto q = out.find('?');
  if (q == std::string::npos) return out;
  auto frag = out.find('#', q);
  std::string query = out.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
  std::string rebuilt;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view pair(query.data() + pos, amp - pos);
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    if (!rebuilt.empty() || pos > 0) rebuilt += '&';
    if (eq != std::string_view::npos &&
        (equal_fold_ascii(name, "key") || equal_fold_ascii(name, "api_key") || equal_fold_ascii(name, "access_token") ||
         equal_fold_ascii(name, "token"))) {
      rebuilt.append(name);
      rebuilt += "=REDACTED";
    } else {
      rebuilt.append(pair);
    }
    pos = amp + 1;
  }
  out.replace(q + 1, query.size(), rebuilt);
  return out;
}

struct CurlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlMimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Transfer {
  const HttpRequest* req = nullptr;
  CURL* easy = nullptr;
  HttpResponse resp;
  std::size_t cap = 0;
  std::size_t received = 0;
  std::int64_t declared = -1;
  bool head_request = false;
  bool headers_done = false;  // the final response's headers are in
  std::optional<Error> abort;  // set by a callback that stopped the transfer
  bool abort_is_ours = false;  // our own check (wrapped), not the caller's callback (unchanged)
  bool excerpt_only = false;   // an error status whose body is cut at error_body_bytes
  bool excerpt_full = false;   // the excerpt is complete: the transfer was ended on purpose
};

bool is_followed_redirect(const Transfer& t, long status) {
  if (!t.req->follow_redirects) return false;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  return !t.resp.header("Location").empty();
}

Error too_large(std::size_t cap) {
  return Error::with_sentinel(fmt::format("http: response body exceeds {} bytes", cap), kResponseTooLarge);
}

std::size_t header_cb(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  std::string_view line(buf, len);
  if (line.starts_with("HTTP/")) {
    // A new response (interim, redirect or final): forget the previous one's headers.
    t->resp.headers.clear();
    t->headers_done = false;
    return len;
  }
  if (t->headers_done) return len;  // trailers
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || is_followed_redirect(*t, status)) return len;
    t->headers_done = true;
    t->resp.status = status;
    char* eff = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t->resp.effective_url = eff;
    if (t->req->error_body_bytes > 0 && (status < 200 || status > 299)) {
      t->excerpt_only = true;
      t->cap = t->req->error_body_bytes;
    }
    if (t->req->on_headers) {
      try {
        auto st = t->req->on_headers(t->resp);
        if (!st) {
          t->abort = st.error();
          return 0;
        }
      } catch (const std::exception& e) {
        t->abort = errorf("http: response header callback: {}", e.what());
        return 0;
      }
    }
    if (!t->head_request && !t->excerpt_only && status != 204 && status != 304) {
      std::string cl = t->resp.header("Content-Length");
      std::int64_t v = -1;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (!cl.empty() && ec == std::errc() && p == cl.data() + cl.size() && v >= 0) {
        t->declared = v;
        if (static_cast<std::uint64_t>(v) > t->cap) {
          t->abort = too_large(t->cap);
          t->abort_is_ours = true;
          return 0;
        }
      }
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->resp.headers.empty()) {
    // Obsolete line folding: part of the previous value.
    auto& v = t->resp.headers.back().second;
    v += ' ';
    v.append(trim_ows(line));
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                               std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

std::size_t write_cb(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (!t->headers_done) return len;  // body of a response that is not the final one
  bool last = false;
  if (t->excerpt_only && len >= t->cap - t->received) {
    len = t->cap - t->received;
    last = true;
  }
  if (len > t->cap - t->received) {
    t->abort = too_large(t->cap);
    t->abort_is_ours = true;
    return 0;
  }
  t->received += len;
  std::string_view chunk(buf, len);
  try {
    if (t->req->on_body) {
      auto st = t->req->on_body(chunk);
      if (!st) {
        t->abort = st.error();
        return 0;
      }
    } else {
      // The declared length (already within the cap) is taken at once, so a
      // large body is not copied again each time the buffer doubles.
      if (t->resp.body.empty() && t->declared > 0) t->resp.body.reserve(static_cast<std::size_t>(t->declared));
      t->resp.body.append(chunk);
    }
    if (t->req->on_progress) t->req->on_progress(static_cast<std::int64_t>(t->received), t->declared);
  } catch (const std::exception& e) {
    t->abort = errorf("http: response body callback: {}", e.what());
    return 0;
  }
  if (last) {
    // Returning less than was offered ends the transfer; the excerpt is all we want.
    t->excerpt_full = true;
    return len == size * n ? 0 : len;
  }
  return len;
}

// Trust: OpenSSL's default paths (which read SSL_CERT_FILE and SSL_CERT_DIR;
// libcurl itself would use its built-in bundle and ignore them), plus the
// request's extra anchors.
CURLcode ssl_ctx_cb(CURL*, void* sslctx, void* ud) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* t = static_cast<Transfer*>(ud);
  SSL_CTX_set_default_verify_paths(ctx);
  if (!t->req->ca_file.empty() && SSL_CTX_load_verify_locations(ctx, t->req->ca_file.c_str(), nullptr) != 1) {
    t->abort = errorf("tls: cannot load trust anchors from {}", t->req->ca_file);
    t->abort_is_ours = true;
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct HostPort {
  std::string host;
  std::string port;
};

HostPort url_host_port(const std::string& url) {
  HostPort hp;
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return hp;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    hp.host = part;
    curl_free(part);
  }
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    hp.port = part;
    curl_free(part);
  }
  return hp;
}

std::string url_scheme(const std::string& url) {
  auto p = url.find(':');
  return p == std::string::npos ? std::string() : url.substr(0, p);
}

std::string os_error_text(long err) {
  return errno_text(static_cast<int>(err));
}

// The cause part of a transport error, worded like Go's net/http.
Error transport_error(CURL* easy, CURLcode rc, const char* errbuf, const HttpRequest& req) {
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  long os_err = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_err);
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  HostPort hp = url_host_port(req.url);
  std::string addr;
  if (ip && *ip && port > 0) {
    addr = std::strchr(ip, ':') ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  } else {
    addr = hp.host + ":" + hp.port;
  }
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return errorf("unsupported protocol scheme \"{}\"", url_scheme(req.url));
    case CURLE_URL_MALFORMAT:
      return errorf("invalid URL: {}", detail);
    case CURLE_COULDNT_RESOLVE_HOST:
      return errorf("dial tcp: lookup {}: no such host", hp.host);
    case CURLE_COULDNT_CONNECT:
      if (os_err != 0) return errorf("dial tcp {}: connect: {}", addr, os_error_text(os_err));
      return errorf("dial tcp {}: connect: {}", addr, detail);
    case CURLE_OPERATION_TIMEDOUT:
      return Error::with_sentinel(fmt::format("dial tcp {}: i/o timeout", addr), kDeadlineExceeded);
    case CURLE_PEER_FAILED_VERIFICATION:
      return errorf("tls: failed to verify certificate: {}", detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return errorf("tls: {}", detail);
    case CURLE_GOT_NOTHING:
      return Error("EOF");
    case CURLE_PARTIAL_FILE:
      return Error("unexpected EOF");
    case CURLE_RECV_ERROR:
      if (os_err != 0) return errorf("read tcp {}: read: {}", addr, os_error_text(os_err));
      return errorf("read tcp {}: {}", addr, detail);
    case CURLE_SEND_ERROR:
      if (os_err != 0) return errorf("write tcp {}: write: {}", addr, os_error_text(os_err));
      return errorf("write tcp {}: {}", addr, detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return errorf("stopped after {} redirects", req.max_redirects);
    case CURLE_WEIRD_SERVER_REPLY:
      return errorf("net/http: malformed HTTP response: {}", detail);
    default:
      return Error(lower_initial(detail));
  }
}

template <class T>
CURLcode setopt(CURL* e, CURLoption o, T v) {
  return curl_easy_setopt(e, o, v);
}

}  // namespace

struct HttpConnectionPool::Impl {
  std::size_t max_idle = 0;
  mutable std::mutex mu;
  std::vector<CURLM*> idle;  // under mu

  CURLM* take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give_back(CURLM* m) {
    {
      std::lock_guard lk(mu);
      if (idle.size() < max_idle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

HttpConnectionPool::HttpConnectionPool(std::size_t max_idle) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->max_idle = max_idle;
}

HttpConnectionPool::~HttpConnectionPool() {
  for (CURLM* m : impl_->idle) curl_multi_cleanup(m);
}

std::size_t HttpConnectionPool::idle() const {
  std::lock_guard lk(impl_->mu);
  return impl_->idle.size();
}

namespace {

// The transfer engine of one call: the pool's (given back at the end, with
// its connections) or a fresh one (closed at the end).
class MultiLease {
 public:
  explicit MultiLease(const std::shared_ptr<HttpConnectionPool>& pool)
      : pool_(pool), m_(pool ? pool->impl().take() : curl_multi_init()) {}
  ~MultiLease() {
    if (!m_) return;
    if (pool_) {
      pool_->impl().give_back(m_);
    } else {
      curl_multi_cleanup(m_);
    }
  }
  MultiLease(const MultiLease&) = delete;
  MultiLease& operator=(const MultiLease&) = delete;
  CURLM* get() const { return m_; }

 private:
  std::shared_ptr<HttpConnectionPool> pool_;
  CURLM* m_;
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equal_fold_ascii(k, name)) return v;
  }
  return {};
}

Result<HttpResponse> http_do(const Context& ctx, const HttpRequest& req) {
  global_init();
  const std::string where = fmt::format("{} \"{}\"", method_op(req.method), redacted_url(req.url));
  auto fail_with = [&](const Error& cause) { return fail(Error::wrap(where, cause)); };

  if (!is_token(req.method)) return fail_with(errorf("net/http: invalid method \"{}\"", req.method));
  for (const auto& [k, v] : req.headers) {
    if (!is_token(k)) return fail_with(errorf("net/http: invalid header field name \"{}\"", k));
    if (!valid_header_value(v)) return fail_with(errorf("net/http: invalid header field value for \"{}\"", k));
  }
  for (const auto& p : req.multipart) {
    if (!valid_header_value(p.name) || !valid_header_value(p.filename) || !valid_header_value(p.content_type)) {
      return fail_with(Error("net/http: invalid multipart part header"));
    }
  }
  if (auto e = ctx.err()) return fail_with(*e);

  // Declared before the handles so that they outlive them.
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
  std::unique_ptr<curl_mime, CurlMimeDeleter> mime;

  // The engine outlives the easy handle: the handle is removed from it and
  // cleaned up before the engine goes back to a pool another call may take.
  MultiLease multi(req.connections);
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  if (!easy || !multi.get()) return fail_with(Error("http: cannot create transfer"));
  CURL* e = easy.get();

  t.req = &req;
  t.easy = e;
  t.cap = req.max_response_bytes == 0 ? HttpRequest::kDefaultMaxResponseBytes : req.max_response_bytes;
  t.head_request = req.method == "HEAD";

  const char* protocols = req.allow_http ? "http,https" : "https";
  setopt(e, CURLOPT_URL, req.url.c_str());
  setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  setopt(e, CURLOPT_NOSIGNAL, 1L);
  setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Never a proxy from http_proxy, HTTPS_PROXY, ALL_PROXY and the like: only
  // the one the request names.
  if (req.proxy.empty()) {
    setopt(e, CURLOPT_PROXY, "");
    setopt(e, CURLOPT_NOPROXY, "*");
  } else {
    setopt(e, CURLOPT_PROXY, req.proxy.c_str());
    setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    setopt(e, CURLOPT_NOPROXY, "");
    setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  if (req.accept_gzip) setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  setopt(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  setopt(e, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_cb);
  setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  setopt(e, CURLOPT_HEADERDATA, &t);
  setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  setopt(e, CURLOPT_WRITEDATA, &t);
  if (req.connect_timeout.count() > 0) setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));

  bool has_body = !req.body.empty() || !req.multipart.empty() || req.method == "POST" || req.method == "PUT" ||
                  req.method == "PATCH";
  if (t.head_request) {
    setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!req.multipart.empty()) {
    mime.reset(curl_mime_init(e));
    for (const auto& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) {
        curl_mime_type(part, p.content_type.c_str());
      } else if (!p.filename.empty()) {
        curl_mime_type(part, "application/octet-stream");
      }
    }
    setopt(e, CURLOPT_MIMEPOST, mime.get());
  } else if (has_body) {
    setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  } else {
    setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
    setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET" && has_body) {
    setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  }

  auto add_header = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(headers.get(), line.c_str());
    if (n) {
      (void)headers.release();
      headers.reset(n);
    }
  };
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (equal_fold_ascii(k, "Expect")) has_expect = true;
    if (equal_fold_ascii(k, "Content-Type")) has_content_type = true;
    // curl drops "Name:" with an empty value; "Name;" sends it empty.
    add_header(v.empty() ? k + ";" : k + ": " + v);
  }
  // No "Expect: 100-continue" round trip: many servers never answer it and
  // curl would then wait a second before sending the body.
  if (!has_expect) add_header("Expect:");
  // curl would label a plain body as a urlencoded form.
  if (!has_content_type && req.multipart.empty() && has_body) add_header("Content-Type:");
  setopt(e, CURLOPT_HTTPHEADER, headers.get());

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail_with(Error("http: cannot start transfer"));

  std::atomic<bool> cancelled{false};
  CURLM* m = multi.get();
  DoneRegistration reg = ctx.on_done([&cancelled, m] {
    cancelled.store(true);
    curl_multi_wakeup(m);
  });

  const auto start = Clock::now();
  bool call_timeout = false;
  bool header_timeout = false;
  int running = 1;
  std::optional<Error> multi_error;
  for (;;) {
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      multi_error = errorf("http: {}", curl_multi_strerror(mc));
      break;
    }
    if (running == 0 || cancelled.load() || t.abort) break;
    auto now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    if (req.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + req.timeout - now);
      if (left.count() <= 0) {
        call_timeout = true;
        break;
      }
      wait = std::min(wait, left);
    }
    if (req.response_header_timeout.count() > 0 && !t.headers_done) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + req.response_header_timeout - now);
      if (left.count() <= 0) {
        header_timeout = true;
        break;
      }
      wait = std::min(wait, left);
    }
    mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
    if (mc != CURLM_OK) {
      multi_error = errorf("http: {}", curl_multi_strerror(mc));
      break;
    }
  }
  reg.reset();

  CURLcode rc = CURLE_OK;
  bool finished = false;
  if (running == 0 && !multi_error) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        rc = msg->data.result;
        finished = true;
      }
    }
  }
  curl_multi_remove_handle(m, e);

  if (t.excerpt_full && !t.abort) return std::move(t.resp);
  if (finished && rc == CURLE_OK && !t.abort) {
    if (!t.headers_done) {
      // HEAD and some bodiless answers finish without our end-of-headers pass
      // having seen a final status; take what curl has.
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.resp.status);
      char* eff = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t.resp.effective_url = eff;
    }
    return std::move(t.resp);
  }
  if (t.abort) {
    // Our own checks keep the request in their text; the caller's callbacks'
    // errors come back as they were.
    if (t.abort_is_ours) return fail_with(*t.abort);
    return fail(*t.abort);
  }
  if (cancelled.load()) {
    auto ce = ctx.err();
    return fail_with(ce ? *ce : Error(kCanceled));
  }
  if (call_timeout) {
    return fail_with(Error::with_sentinel(
        t.headers_done ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                       : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
        kDeadlineExceeded));
  }
  if (header_timeout) {
    return fail_with(Error::with_sentinel("net/http: timeout awaiting response headers", kDeadlineExceeded));
  }
  if (multi_error) return fail_with(*multi_error);
  if (!finished) return fail_with(Error("http: transfer ended without a result"));
  return fail_with(transport_error(e, rc, errbuf, req));
}

Error time_limit_error(const Context& ctx, const HttpRequest& req, const Error& err) {
  const auto limit = req.timeout.count() > 0 ? req.timeout : req.response_header_timeout;
  // A Context that ended is the caller's own deadline or cancellation, not
  // the request's limit.
  if (limit.count() <= 0 || !is_timeout(err) || ctx.done()) return err;
  return Error(fmt::format("{} did not answer within {}", origin_text(req.url), format_duration(limit)))
      .caused_by(err);
}

std::string method_op(std::string_view method) {
  std::string op = to_lower_ascii(method);
  if (!op.empty()) op[0] = method[0];
  return op;
}

}  // namespace brelvox
