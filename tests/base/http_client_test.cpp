#include "base/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/process.h"
#include "support/local_http_server.h"
#include "support/tool_skip.h"

namespace brelvox {
namespace {

using namespace std::chrono_literals;
using test::LocalHttpServer;
using test::ReceivedRequest;
using test::Reply;

// A loopback port with nothing listening on it.
int dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, GetSendsHeadersAndReadsStatusHeadersBody) {
  LocalHttpServer server([](const ReceivedRequest&) {
    Reply r = Reply::json(201, R"({"ok":true})");
    r.headers.emplace_back("X-Reply", "yes");
    return r;
  });
  HttpRequest req;
  req.url = server.url("/api/things?x=1");
  req.headers = {{"Authorization", "Bearer tok"}, {"X-Empty", ""}};
  auto resp = http_do(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->header("x-reply"), "yes");
  EXPECT_EQ(resp->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(resp->header("missing"), "");
  EXPECT_EQ(resp->effective_url, req.url);

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/api/things?x=1");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok");
  // An empty value is still sent.
  bool saw_empty = false;
  for (const auto& [k, v] : got[0].headers) saw_empty |= (k == "X-Empty" && v.empty());
  EXPECT_TRUE(saw_empty);
  // No compression is asked for and no Expect round trip is started.
  EXPECT_EQ(got[0].header("Accept-Encoding"), "");
  EXPECT_EQ(got[0].header("Expect"), "");
}

TEST(HttpClient, MethodsAndBodiesReachTheServer) {
  LocalHttpServer server([](const ReceivedRequest& r) { return Reply::text(200, r.method + ":" + r.body); });
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;
  };
  for (const Case& c : {Case{"POST", R"({"a":1})", "application/json"}, Case{"POST", "", ""},
                        Case{"PUT", "data", "text/plain"}, Case{"PATCH", "p", ""}, Case{"DELETE", "", ""}}) {
    SCOPED_TRACE(c.method + " " + c.body);
    HttpRequest req;
    req.method = c.method;
    req.url = server.url("/x");
    req.body = c.body;
    if (!c.content_type.empty()) req.headers.emplace_back("Content-Type", c.content_type);
    auto resp = http_do(Context::background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->body, c.method + ":" + c.body);
    auto got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    // Without one from the caller, no Content-Type is invented.
    EXPECT_EQ(got.header("Content-Type"), c.content_type);
    EXPECT_EQ(got.header("Expect"), "");
  }
}

TEST(HttpClient, HeadReadsHeadersOnly) {
  LocalHttpServer server([](const ReceivedRequest&) { return Reply::text(200, "0123456789"); });
  HttpRequest req;
  req.method = "HEAD";
  req.url = server.url("/");
  auto resp = http_do(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header("Content-Length"), "10");
  EXPECT_EQ(resp->body, "");
}

TEST(HttpClient, RejectsHeaderInjection) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/";
  req.headers = {{"X-A", "v\r\nX-Injected: 1"}};
  auto resp = http_do(Context::background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "Get \"http://127.0.0.1:1/\": net/http: invalid header field value for \"X-A\"");
}

TEST(HttpClient, MultipartFormReachesTheServer) {
  LocalHttpServer server([](const ReceivedRequest&) { return Reply::text(200, "ok"); });
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/upload");
  req.multipart = {{.name = "meta", .data = R"({"v":1})", .content_type = "application/json"},
                   {.name = "archive", .data = std::string("\x1f\x8b\0bin", 6), .filename = "src.tar.gz"}};
  auto resp = http_do(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  auto got = server.requests().at(0);
  std::string ct = got.header("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
  std::string boundary = ct.substr(ct.find('=') + 1);
  const std::string& b = got.body;
  auto meta = b.find("Content-Disposition: form-data; name=\"meta\"");
  auto archive = b.find("Content-Disposition: form-data; name=\"archive\"; filename=\"src.tar.gz\"");
  ASSERT_NE(meta, std::string::npos) << b;
  ASSERT_NE(archive, std::string::npos) << b;
  EXPECT_LT(meta, archive);  // parts in the order given
  EXPECT_NE(b.find("Content-Type: application/json\r\n\r\n{\"v\":1}\r\n"), std::string::npos);
  EXPECT_NE(b.find("Content-Type: application/octet-stream\r\n\r\n" + std::string("\x1f\x8b\0bin", 6) + "\r\n--" +
                   boundary + "--"),
            std::string::npos);
  EXPECT_EQ(got.header("Expect"), "");
}

TEST(HttpClient, SizeCap) {
  LocalHttpServer server([](const ReceivedRequest& r) {
    Reply reply;
    if (r.target == "/declared") {
      // Declares more than the cap, then never sends it: the call must fail on
      // the declaration alone.
      reply.headers = {{"Content-Length", "1048576"}};
      reply.body = "short";
    } else if (r.target == "/chunked-over") {
      reply.chunks = {{std::string(60, 'a')}, {std::string(60, 'b')}};
    } else {
      reply.chunks = {{std::string(50, 'a')}, {std::string(50, 'b')}};
    }
    return reply;
  });
  struct Case {
    std::string path;
    bool too_large;
  };
  for (const Case& c : {Case{"/declared", true}, Case{"/chunked-over", true}, Case{"/chunked-exact", false}}) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.url = server.url(c.path);
    req.max_response_bytes = 100;
    req.timeout = 10s;
    auto resp = http_do(Context::background(), req);
    if (c.too_large) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_TRUE(is(resp.error(), kResponseTooLarge)) << resp.error().text();
      EXPECT_FALSE(is_timeout(resp.error())) << resp.error().text();
      EXPECT_EQ(resp.error().text(),
                fmt::format("Get \"{}\": http: response body exceeds 100 bytes", server.url(c.path)));
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().text();
      EXPECT_EQ(resp->body.size(), 100u);
    }
  }
}

TEST(HttpClient, StreamsBodyWithProgressAndStopsOnCallbackError) {
  LocalHttpServer server([](const ReceivedRequest& r) {
    Reply reply;
    if (r.target == "/missing") return Reply::text(404, "nope");
    reply.headers = {{"Content-Length", "9"}};
    reply.body = "abcdefghi";
    return reply;
  });
  std::string streamed;
  std::int64_t last_now = 0, last_total = 0;
  long seen_status = 0;
  HttpRequest req;
  req.url = server.url("/file");
  req.on_headers = [&](const HttpResponse& head) -> Status {
    seen_status = head.status;
    if (head.status != 200) return fail(Error("not found"));
    EXPECT_EQ(head.header("Content-Length"), "9");
    return {};
  };
  req.on_body = [&](std::string_view chunk) -> Status {
    streamed.append(chunk);
    return {};
  };
  req.on_progress = [&](std::int64_t now, std::int64_t total) {
    last_now = now;
    last_total = total;
  };
  auto resp = http_do(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(streamed, "abcdefghi");
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(last_now, 9);
  EXPECT_EQ(last_total, 9);

  // Errors of the caller's callbacks come back unchanged.
  req.url = server.url("/missing");
  resp = http_do(Context::background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "not found");
  EXPECT_EQ(seen_status, 404);

  req.url = server.url("/file");
  req.on_body = [](std::string_view) -> Status { return fail(Error("disk full")); };
  resp = http_do(Context::background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "disk full");
}

TEST(HttpClient, TimeoutsAreDeadlineErrors) {
  LocalHttpServer server([](const ReceivedRequest& r) {
    if (r.target == "/slow-body") {
      Reply reply;
      reply.chunks = {{"start"}, {"late", 5s}};
      return reply;
    }
    return Reply::never();
  });
  {
    HttpRequest req;
    req.url = server.url("/hang");
    req.timeout = 200ms;
    auto resp = http_do(Context::background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(is_timeout(resp.error()));
    EXPECT_EQ(resp.error().text(), fmt::format("Get \"{}\": context deadline exceeded (Client.Timeout exceeded "
                                               "while awaiting headers)",
                                               req.url));
  }
  {
    HttpRequest req;
    req.url = server.url("/slow-body");
    req.timeout = 300ms;
    auto resp = http_do(Context::background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(is_timeout(resp.error()));
    EXPECT_NE(resp.error().text().find("while reading body"), std::string::npos) << resp.error().text();
  }
  {
    HttpRequest req;
    req.url = server.url("/hang");
    req.response_header_timeout = 200ms;
    auto resp = http_do(Context::background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(is_timeout(resp.error()));
    EXPECT_EQ(resp.error().text(), fmt::format("Get \"{}\": net/http: timeout awaiting response headers", req.url));
  }
  {
    auto [ctx, cancel] = with_timeout(Context::background(), 200ms);
    HttpRequest req;
    req.url = server.url("/hang");
    auto resp = http_do(ctx, req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(is(resp.error(), kDeadlineExceeded));
    EXPECT_EQ(resp.error().text(), fmt::format("Get \"{}\": context deadline exceeded", req.url));
  }
}

TEST(HttpClient, CancelEndsATransferAtOnce) {
  LocalHttpServer server([](const ReceivedRequest&) { return Reply::never(); });
  auto [ctx, cancel] = with_cancel(Context::background());
  std::jthread canceller([&, cancel = cancel] {
    server.wait_for_requests(1, 10s);
    cancel();
  });
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/wait");
  req.body = "x";
  auto started = std::chrono::steady_clock::now();
  auto resp = http_do(ctx, req);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(is(resp.error(), kCanceled));
  EXPECT_FALSE(is_timeout(resp.error()));
  EXPECT_EQ(resp.error().text(), fmt::format("Post \"{}\": context canceled", req.url));
  // How fast (well under 100 ms from the cancel) is measured in bench_base;
  // this bound only catches a hang.
  EXPECT_LT(took, 2s);

  // An already-cancelled context sends nothing.
  auto before = server.request_count();
  resp = http_do(ctx, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(is(resp.error(), kCanceled));
  EXPECT_EQ(server.request_count(), before);
}

TEST(HttpClient, IgnoresProxyEnvironment) {
  LocalHttpServer server([](const ReceivedRequest&) { return Reply::text(200, "direct"); });
  std::string dead = fmt::format("http://127.0.0.1:{}", dead_port());
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, dead.c_str());
  }
  env.set("no_proxy", "");
  env.set("NO_PROXY", "");
  HttpRequest req;
  req.url = server.url("/");
  auto resp = http_do(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body, "direct");
}

TEST(HttpClient, RedirectsOnlyWhenAsked) {
  LocalHttpServer server([](const ReceivedRequest& r) {
    if (r.target == "/old") {
      Reply reply = Reply::text(302, "moved");
      reply.headers.emplace_back("Location", "/new");
      return reply;
    }
    return Reply::text(200, "new place");
  });
  HttpRequest req;
  req.url = server.url("/old");
  auto resp = http_do(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header("Location"), "/new");
  EXPECT_EQ(resp->body, "moved");
  EXPECT_EQ(server.request_count(), 1u);

  req.follow_redirects = true;
  resp = http_do(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "new place");
  EXPECT_EQ(resp->effective_url, server.url("/new"));
  EXPECT_EQ(resp->header("Location"), "");  // headers of the final response only
}

TEST(HttpClient, TransportErrorsReadLikeNetHttp) {
  int port = dead_port();
  HttpRequest req;
  req.url = fmt::format("http://user:pw@127.0.0.1:{}/x?api_key=sekrit&page=2", port);
  auto resp = http_do(Context::background(), req);
  ASSERT_FALSE(resp.has_value());
  // Credentials in the URL never reach the error text.
  EXPECT_EQ(resp.error().text(),
            fmt::format("Get \"http://user:xxxxx@127.0.0.1:{0}/x?api_key=REDACTED&page=2\": dial tcp "
                        "127.0.0.1:{0}: connect: connection refused",
                        port));

  req.url = "ftp://127.0.0.1/file";
  resp = http_do(Context::background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");

  req.url = fmt::format("http://127.0.0.1:{}/", port);
  req.allow_http = false;
  resp = http_do(Context::background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), fmt::format("Get \"{}\": unsupported protocol scheme \"http\"", req.url));
}

TEST(HttpClient, ServerClosingWithoutAnswerIsEof) {
  LocalHttpServer server([](const ReceivedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  // A server that stops while the request waits closes the connection.
  std::jthread stopper([&] {
    server.wait_for_requests(1, 10s);
    server.stop();
  });
  HttpRequest req;
  req.url = server.url("/");
  req.timeout = 10s;
  auto resp = http_do(Context::background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), fmt::format("Get \"{}\": EOF", req.url));
}

// A real TLS peer: openssl s_server with a throwaway self-signed certificate.
TEST(HttpClient, VerifiesPeersWithDefaultTrustAndExtraAnchors) {
  if (!look_path("openssl")) BRELVOX_SKIP_WITHOUT_TOOL("openssl not installed");
  auto dir = std::filesystem::temp_directory_path() / ("brelvox-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  auto made = run_capture(Context::background(),
                          ProcessSpec{.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                               "-days", "1", "-subj", "/CN=localhost", "-addext",
                                               "subjectAltName=IP:127.0.0.1"}});
  ASSERT_TRUE(made.has_value() && made->exit_code == 0) << (made ? made->err : made.error().text());

  int port = dead_port();
  auto server = Process::start(
      Context::background(),
      ProcessSpec{.argv = {"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert", cert, "-key",
                           key, "-www", "-quiet"}});
  ASSERT_TRUE(server.has_value()) << server.error().text();
  HttpRequest req;
  req.url = fmt::format("https://127.0.0.1:{}/", port);
  req.timeout = 5s;
  // Wait for the server to listen.
  auto until = std::chrono::steady_clock::now() + 10s;
  Result<HttpResponse> resp = fail(Error("not tried"));
  do {
    resp = http_do(Context::background(), req);
    // A busy machine can reset the first connections of a server still
    // starting; only a verification answer ends the wait.
    if (resp.has_value() || resp.error().text().find("tls: failed to verify certificate") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);

  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().text().find("tls: failed to verify certificate"), std::string::npos) << resp.error().text();

  req.ca_file = cert;
  req.allow_http = false;
  resp = http_do(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);

  // SSL_CERT_FILE replaces the default bundle, as it does for OpenSSL itself.
  req.ca_file.clear();
  {
    ScopedEnv env;
    env.set("SSL_CERT_FILE", cert.c_str());
    resp = http_do(Context::background(), req);
  }
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);

  req.ca_file = (dir / "missing.pem").string();
  resp = http_do(Context::background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(),
            fmt::format("Get \"{}\": tls: cannot load trust anchors from {}", req.url, req.ca_file));
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, ErrorBodiesAreCutToAnExcerpt) {
  const std::string big(100000, 'e');
  LocalHttpServer server([&](const ReceivedRequest& r) {
    if (r.target == "/ok") return Reply::text(200, big);
    if (r.target == "/chunked") {
      Reply reply;
      reply.status = 503;
      reply.chunks = {{std::string(30, 'a')}, {std::string(30, 'b')}};
      return reply;
    }
    if (r.target == "/short") return Reply::text(500, "tiny");
    return Reply::text(500, big);  // declared far above both caps
  });
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  for (const Case& c : {Case{"/big", 500, std::string(40, 'e')}, Case{"/chunked", 503, std::string(30, 'a') + "bbbbbbbbbb"},
                        Case{"/short", 500, "tiny"}}) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.url = server.url(c.path);
    req.max_response_bytes = 10;
    req.error_body_bytes = 40;
    req.timeout = 10s;
    auto resp = http_do(Context::background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
  }
  // A success answer still falls under the body cap.
  HttpRequest req;
  req.url = server.url("/ok");
  req.max_response_bytes = 10;
  req.error_body_bytes = 40;
  auto resp = http_do(Context::background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(is(resp.error(), kResponseTooLarge)) << resp.error().text();
}

TEST(HttpClient, RedirectsCarryAuthorizationOnlyWithinTheOrigin) {
  LocalHttpServer other([](const ReceivedRequest&) { return Reply::text(200, "elsewhere"); });
  LocalHttpServer server([&](const ReceivedRequest& r) {
    Reply reply = Reply::text(302, "moved");
    if (r.target == "/away") {
      reply.headers.emplace_back("Location", other.url("/landing"));
    } else if (r.target == "/near") {
      reply.headers.emplace_back("Location", "/here");
    } else {
      return Reply::text(200, "here");
    }
    return reply;
  });
  for (const char* path : {"/away", "/near"}) {
    HttpRequest req;
    req.url = server.url(path);
    req.headers = {{"Authorization", "Bearer secret"}};
    req.follow_redirects = true;
    req.timeout = 10s;
    auto resp = http_do(Context::background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
  }
  // Same address, another port: another origin, so the token stays behind.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), "");
  auto here = server.requests();
  ASSERT_EQ(here.size(), 3u);
  EXPECT_EQ(here[2].target, "/here");
  EXPECT_EQ(here[2].header("Authorization"), "Bearer secret");
}

}  // namespace
}  // namespace brelvox
