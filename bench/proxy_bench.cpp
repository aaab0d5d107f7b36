// Proxy benchmarks, measured in one run against a direct connection to the
// same local upstream (TLS, and plain for the tunnel with plain bytes):
//   - sequential keep-alive small streamed requests per second;
//   - time to the first event-stream line and the per-line delay (p50, p95,
//     p99) of the intercepted path;
//   - a 50 MB answer through the intercepted path (pass-through);
//   - a blind tunnel with TLS inside and with plain bytes inside;
//   - the cost of the first handshake for a new host (leaf certificate);
//   - 200 concurrent streams, direct and intercepted (total time, errors);
//   - the proxy's threads (the most seen at any time) and its peak resident
//     size. The proxy runs in a child process of its own, so that neither
//     counts the benchmark's clients or its upstream.
// Goals, as ratios to direct in the same run: keep-alive >= 0.25; per-line
// delay p95 <= 2x; 50 MB >= 0.5; tunnel >= 0.9 with TLS inside and >= 0.5
// with plain bytes; 200 concurrent <= 1.5x with no error; threads <= cores +
// 4; peak RSS <= 40 MB.
//
// Run: bench_proxy [--quick] [--only keepalive|stream|big|handshake|concurrent|model]
//                  [--format anthropic|chat|responses|gemini]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/context.h"
#include "logging/logging.h"
#include "client/connector.h"
#include "client/proxy_event_session.h"
#include "proxy/cert_authority.h"
#include "proxy/mitm_proxy.h"
#include "support/fake_master.h"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using brelvox::proxy::CertAuthority;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string query_value(const std::string& target, const std::string& key) {
  auto pos = target.find(key + "=");
  if (pos == std::string::npos) return "";
  auto end = target.find('&', pos);
  return target.substr(pos + key.size() + 1, end == std::string::npos ? std::string::npos : end - pos - key.size() - 1);
}

tcp::acceptor listen_loopback(net::io_context& ioc) {
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(1024);
  return acceptor;
}

// The four wire formats that adapters read: what an agent sends, where, and
// the events of a streamed answer ({} in delta is the text).
struct WireFormat {
  std::string name;
  std::string path;
  std::string headers;
  std::string body;
  std::string open;
  std::string delta;
  std::string close;
};

const std::vector<WireFormat>& wire_formats() {
  static const std::vector<WireFormat> formats = {
      {"anthropic messages", "/v1/messages", "x-api-key: sk-bench\r\nanthropic-version: 2023-06-01\r\n",
       R"({"model":"claude-sonnet-4-5","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hello"}]})",
       "event: message_start\ndata: "
       R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"usage":{"input_tokens":10,"output_tokens":1}}})"
       "\n\nevent: content_block_start\ndata: "
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
       "\n\n",
       "event: content_block_delta\ndata: "
       R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})"
       "\n\n",
       "event: content_block_stop\ndata: "
       R"({"type":"content_block_stop","index":0})"
       "\n\nevent: message_delta\ndata: "
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})"
       "\n\nevent: message_stop\ndata: "
       R"({"type":"message_stop"})"
       "\n\n"},
      {"chat completions", "/v1/chat/completions", "authorization: Bearer sk-bench\r\n",
       R"({"model":"gpt-5","stream":true,"messages":[{"role":"user","content":"hello"}]})",
       "data: "
       R"({"id":"c1","object":"chat.completion.chunk","model":"gpt-5","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"
       "\n\n",
       "data: "
       R"({{"id":"c1","object":"chat.completion.chunk","model":"gpt-5","choices":[{{"index":0,"delta":{{"content":"{}"}}}}]}})"
       "\n\n",
       "data: "
       R"({"id":"c1","object":"chat.completion.chunk","model":"gpt-5","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"
       "\n\ndata: [DONE]\n\n"},
      {"responses", "/v1/responses", "authorization: Bearer sk-bench\r\n",
       R"({"model":"gpt-5","stream":true,"input":"hello"})",
       "event: response.created\ndata: "
       R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-5","status":"in_progress","output":[]}})"
       "\n\n",
       "event: response.output_text.delta\ndata: "
       R"({{"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"{}"}})"
       "\n\n",
       "event: response.completed\ndata: "
       R"({"type":"response.completed","response":{"id":"resp_1","model":"gpt-5","status":"completed","output":[{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"done"}]}],"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}}})"
       "\n\n"},
      {"gemini", "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse", "x-goog-api-key: bench\r\n",
       R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}]})", "",
       "data: "
       R"({{"candidates":[{{"content":{{"role":"model","parts":[{{"text":"{}"}}]}}}}],"modelVersion":"gemini-2.5-pro"}})"
       "\r\n\r\n",
       "data: "
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"."}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"totalTokenCount":15},"modelVersion":"gemini-2.5-pro"})"
       "\r\n\r\n"},
  };
  return formats;
}

const WireFormat& format_for_path(const std::string& path) {
  for (const auto& f : wire_formats()) {
    if (path == f.path) return f;
  }
  throw std::runtime_error("no wire format at " + path);
}

// The upstream, over TLS and over plain TCP: /big?n=BYTES answers that many
// bytes; /sse?n=N&gap_us=G streams N events "data: <send time ns>" G
// microseconds apart. Connections are kept alive when the client asks.
class BenchUpstream {
 public:
  BenchUpstream() : tls_(ssl::context::tls_server) {
    auto ca = CertAuthority::Generate();
    ca_ = *ca;
    auto leaf = ca_->GenerateLeaf("api.bench.test");
    leaf_ = *leaf;
    SSL_CTX_use_certificate(tls_.native_handle(), leaf_->cert());
    SSL_CTX_use_PrivateKey(tls_.native_handle(), leaf_->key());
    payload_.assign(1 << 20, 'x');
    threads_.emplace_back([this] { Accept(tls_acceptor_, true); });
    threads_.emplace_back([this] { Accept(plain_acceptor_, false); });
  }

  ~BenchUpstream() {
    stopping_ = true;
    for (auto* a : {&tls_acceptor_, &plain_acceptor_}) {
      boost::system::error_code ec;
      tcp::socket wake(ioc_);
      wake.connect(a->local_endpoint(), ec);
    }
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", tls_acceptor_.local_endpoint().port()); }
  std::string plain_address() const { return fmt::format("127.0.0.1:{}", plain_acceptor_.local_endpoint().port()); }
  std::string ca_pem() const { return ca_->CertPEM(); }

 private:
  void Accept(tcp::acceptor& acceptor, bool tls) {
    for (;;) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (stopping_) return;
      if (ec) continue;
      s.set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, tls, sock = std::move(s)]() mutable {
        if (tls) {
          ssl::stream<tcp::socket&> stream(sock, tls_);
          boost::system::error_code ec;
          stream.handshake(ssl::stream_base::server, ec);
          if (!ec) Serve(stream);
        } else {
          Serve(sock);
        }
      });
    }
  }

  template <class Stream>
  void Serve(Stream& stream) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::read(stream, buf, req, ec);
      if (ec) return;
      std::string target(req.target());
      if (req.method() == http::verb::post) {
        ServeModel(stream, req, ec);
      } else if (target.starts_with("/big")) {
        std::size_t n = std::stoull(query_value(target, "n"));
        std::string head =
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n", n);
        net::write(stream, net::buffer(head), ec);
        while (n > 0 && !ec) {
          std::size_t k = std::min(n, payload_.size());
          net::write(stream, net::buffer(payload_.data(), k), ec);
          n -= k;
        }
      } else {
        int count = std::stoi(query_value(target, "n"));
        int gap = std::stoi(query_value(target, "gap_us"));
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        net::write(stream, net::buffer(head), ec);
        for (int i = 0; i < count && !ec; ++i) {
          if (gap > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap));
          std::string line = fmt::format("data: {}\n\n", now_ns());
          std::string chunk = fmt::format("{:x}\r\n{}\r\n", line.size(), line);
          net::write(stream, net::buffer(chunk), ec);
        }
        if (!ec) net::write(stream, net::buffer(std::string_view("0\r\n\r\n")), ec);
      }
      if (ec || !req.keep_alive()) return;
    }
  }

  // A model's streamed answer in the wire format the path names: the
  // request's x-bench-n text deltas, x-bench-gap-us apart, each carrying
  // "@<send time ns>@", between the format's opening and closing events.
  template <class Stream>
  void ServeModel(Stream& stream, const http::request<http::string_body>& req, boost::system::error_code& ec) {
    const std::string path(req.target());
    const int count = std::stoi(std::string(req["x-bench-n"]));
    const int gap = std::stoi(std::string(req["x-bench-gap-us"]));
    const WireFormat& f = format_for_path(path);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    net::write(stream, net::buffer(head), ec);
    auto chunk = [&](const std::string& data) {
      if (ec || data.empty()) return;
      std::string c = fmt::format("{:x}\r\n{}\r\n", data.size(), data);
      net::write(stream, net::buffer(c), ec);
    };
    chunk(f.open);
    for (int i = 0; i < count && !ec; ++i) {
      if (gap > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap));
      chunk(fmt::format(fmt::runtime(f.delta), fmt::format("@{}@ ", now_ns())));
    }
    chunk(f.close);
    if (!ec) net::write(stream, net::buffer(std::string_view("0\r\n\r\n")), ec);
  }

  net::io_context ioc_;
  tcp::acceptor tls_acceptor_ = listen_loopback(ioc_);
  tcp::acceptor plain_acceptor_ = listen_loopback(ioc_);
  ssl::context tls_;
  std::shared_ptr<CertAuthority> ca_;
  std::shared_ptr<const brelvox::proxy::LeafCert> leaf_;
  std::string payload_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// A client connection, direct or through the proxy's CONNECT, with TLS
// inside or plain bytes.
class Client {
 public:
  Client(ssl::context& tls, const std::string& connect_to, const std::string& authority, bool via_proxy,
         bool use_tls = true)
      : sock_(ioc_), stream_(sock_, tls), tls_(use_tls) {
    auto colon = connect_to.rfind(':');
    sock_.connect(tcp::endpoint(net::ip::make_address(connect_to.substr(0, colon)),
                                static_cast<unsigned short>(std::stoi(connect_to.substr(colon + 1)))));
    sock_.set_option(tcp::no_delay(true));
    if (via_proxy) {
      std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
      net::write(sock_, net::buffer(req));
      std::string head;
      net::read_until(sock_, net::dynamic_buffer(head), "\r\n\r\n");
      if (head.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("CONNECT refused: " + head);
    }
    if (tls_) {
      std::string sni = authority.substr(0, authority.rfind(':'));
      SSL_set_tlsext_host_name(stream_.native_handle(), sni.c_str());
      stream_.handshake(ssl::stream_base::client);
    }
  }

  void Request(const std::string& host, const std::string& target, bool keep_alive = false) {
    std::string req =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target, host, keep_alive ? "" : "Connection: close\r\n");
    if (tls_) {
      net::write(stream_, net::buffer(req));
    } else {
      net::write(sock_, net::buffer(req));
    }
  }

  // A model request in the format, for a streamed answer of n deltas gap_us
  // apart.
  void Post(const std::string& host, const WireFormat& f, int n, int gap_us, bool keep_alive = false) {
    std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\n{}content-type: application/json\r\naccept: text/event-stream\r\n"
        "x-bench-n: {}\r\nx-bench-gap-us: {}\r\ncontent-length: {}\r\n{}\r\n{}",
        f.path, host, f.headers, n, gap_us, f.body.size(), keep_alive ? "" : "Connection: close\r\n", f.body);
    net::write(stream_, net::buffer(req));
  }

  // One whole answer of a kept-alive connection; its body's size.
  std::size_t ReadAnswer() {
    http::response<http::string_body> res;
    if (tls_) {
      http::read(stream_, buf_, res);
    } else {
      http::read(sock_, buf_, res);
    }
    if (res.result_int() != 200) throw std::runtime_error(fmt::format("status {}", res.result_int()));
    return res.body().size();
  }

  // Reads until the connection ends; on_data sees every piece as it arrives.
  template <class F>
  std::size_t ReadAll(F&& on_data) {
    std::size_t total = 0;
    std::vector<char> buf(256 << 10);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = tls_ ? stream_.read_some(net::buffer(buf), ec) : sock_.read_some(net::buffer(buf), ec);
      if (n > 0) {
        total += n;
        on_data(std::string_view(buf.data(), n));
      }
      if (ec) return total;
    }
  }

 private:
  net::io_context ioc_;
  tcp::socket sock_;
  ssl::stream<tcp::socket&> stream_;
  bool tls_;
  boost::beast::flat_buffer buf_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct StreamStats {
  Clock::time_point sent;  // when the request went out
  std::vector<double> ttfb_ms;
  std::vector<double> line_ms;
  int events = 0;
};

const std::string kApi = "api.bench.test:443";

// Reads a stream to its end, taking each send time the upstream stamped
// between `open` and `close`: the time to the first stamp and each one's delay.
void read_stamps(Client& c, Clock::time_point sent, std::string_view open, char close, StreamStats& out) {
  bool first = true;
  std::string carry;
  c.ReadAll([&](std::string_view data) {
    auto arrived = now_ns();
    carry.append(data);
    std::size_t pos;
    while ((pos = carry.find(open)) != std::string::npos) {
      auto end = carry.find(close, pos + open.size());
      if (end == std::string::npos) break;
      if (first) {
        out.ttfb_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        first = false;
      }
      std::int64_t at = std::stoll(carry.substr(pos + open.size(), end - pos - open.size()));
      out.line_ms.push_back(static_cast<double>(arrived - at) / 1e6);
      ++out.events;
      carry.erase(0, end + 1);
    }
  });
}

// An event stream of the pass-through path: lines "data: <send time ns>".
void run_stream(ssl::context& tls, const std::string& connect_to, bool via_proxy, int events, int gap_us,
                StreamStats& out) {
  Client c(tls, connect_to, kApi, via_proxy);
  out.sent = Clock::now();
  c.Request("api.bench.test", fmt::format("/sse?n={}&gap_us={}", events, gap_us));
  read_stamps(c, out.sent, "data: ", '\n', out);
}

// A streamed model answer in the format, each delta's text stamped
// "@<send time ns>@".
void run_model_stream(ssl::context& tls, const std::string& connect_to, bool via_proxy, const WireFormat& f,
                      int events, int gap_us, StreamStats& out) {
  Client c(tls, connect_to, kApi, via_proxy);
  out.sent = Clock::now();
  c.Post("api.bench.test", f, events, gap_us);
  read_stamps(c, out.sent, "@", '@', out);
}

// Small streamed model answers one after another on one kept-alive
// connection.
double model_keepalive_per_second(ssl::context& tls, const std::string& connect_to, bool via_proxy,
                                  const WireFormat& f, int requests) {
  Client c(tls, connect_to, kApi, via_proxy);
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    c.Post("api.bench.test", f, 3, 0, true);
    c.ReadAnswer();
  }
  return requests / std::chrono::duration<double>(Clock::now() - start).count();
}

double throughput_mbps(ssl::context& tls, const std::string& connect_to, const std::string& authority, bool via_proxy,
                       std::size_t bytes, bool use_tls = true) {
  Client c(tls, connect_to, authority, via_proxy, use_tls);
  auto start = Clock::now();
  c.Request(authority.substr(0, authority.rfind(':')), fmt::format("/big?n={}", bytes));
  std::size_t got = c.ReadAll([](std::string_view) {});
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got < bytes) throw std::runtime_error(fmt::format("short body: {} of {}", got, bytes));
  return static_cast<double>(bytes) / secs / 1e6;
}

// Small streamed answers one after another on one kept-alive connection.
double keepalive_per_second(ssl::context& tls, const std::string& connect_to, bool via_proxy, int requests) {
  Client c(tls, connect_to, kApi, via_proxy);
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    c.Request("api.bench.test", "/sse?n=3&gap_us=0", true);
    c.ReadAnswer();
  }
  return requests / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Concurrent {
  double secs = 0;
  int complete = 0;
  int errors = 0;
  std::vector<double> setup_ms;  // each stream's connection and handshake, from the start of all
};

// Streams at once, of the pass-through path (no format) or of a format's
// model answers.
Concurrent run_concurrent(ssl::context& tls, const std::string& connect_to, bool via_proxy, int streams,
                          int per_stream, const WireFormat* format = nullptr) {
  std::atomic<int> errors{0}, complete{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<double> first_ms;  // when each stream's request went out
  auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      try {
        StreamStats s;
        if (format) {
          run_model_stream(tls, connect_to, via_proxy, *format, per_stream, 10000, s);
        } else {
          run_stream(tls, connect_to, via_proxy, per_stream, 10000, s);
        }
        (s.events == per_stream ? complete : errors)++;
        std::lock_guard lock(mu);
        first_ms.push_back(std::chrono::duration<double, std::milli>(s.sent - start).count());
      } catch (const std::exception&) {
        ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  return {std::chrono::duration<double>(Clock::now() - start).count(), complete.load(), errors.load(),
          std::move(first_ms)};
}

// --- The proxy in a process of its own ---

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Length-prefixed texts over a pipe.
bool send_text(int fd, const std::string& s) {
  return write_all(fd, fmt::format("{}\n", s.size())) && write_all(fd, s);
}

std::optional<std::string> recv_text(int fd) {
  std::string len;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') len += c;
  if (len.empty()) return std::nullopt;
  std::string out(std::stoull(len), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// Runs in the child: what a match runs of the program, the proxy (redirected
// to the parent's upstream) with its event session forwarding every AI event
// over the match connection to the parent's fake master, until the parent
// closes its end of the command pipe; then the session's figures
// ("<events handled> <dropped> <handler errors>").
int proxy_child(int in_fd, int out_fd) {
  auto tls_addr = recv_text(in_fd);
  auto plain_addr = recv_text(in_fd);
  auto ca = recv_text(in_fd);
  auto ws_url = recv_text(in_fd);
  auto ca_dir = recv_text(in_fd);
  if (!tls_addr || !plain_addr || !ca || !ws_url || !ca_dir) return 1;
  brelvox::logging::set_handler(nullptr);
  brelvox::logging::SetupClient(false, brelvox::logging::discard_writer());
  brelvox::proxy::MITMTestOptions test;
  test.upstream.address_map[kApi] = *tls_addr;
  test.upstream.address_map["blind.example:443"] = *tls_addr;
  test.upstream.address_map["plain.example:80"] = *plain_addr;
  test.upstream.extra_trust_pem = {*ca};
  test.api_hosts = {"bench.test"};
  auto proxy = brelvox::proxy::NewMITMProxy({"bench", "", "", ""}, test);
  if (!proxy) {
    std::fprintf(stderr, "proxy: %s\n", proxy.error().text().c_str());
    return 1;
  }
  brelvox::client::ConnectorOpts copts;
  copts.ticket = "bench";
  copts.read_wait = std::chrono::hours(1);
  auto conn = brelvox::client::Connector::NewConnectorWithOpts(*ws_url, copts);
  if (!conn) {
    std::fprintf(stderr, "match connection: %s\n", conn.error().text().c_str());
    return 1;
  }
  brelvox::client::ProxyEventSessionConfig config;
  config.Mode = "match";
  config.Name = "bench";
  config.CADir = *ca_dir;
  config.StopOnHandlerError = true;
  config.DrainTimeout = std::chrono::seconds(30);
  config.HandleEvent = [c = *conn](const brelvox::Context& ctx, const brelvox::proxy::AIEvent& ev) {
    return c->SendContext(ctx, brelvox::client::proxyEventMessage(ev));
  };
  auto none = [](const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&) { return std::string(); };
  brelvox::client::ProxyEventSession session(std::move(config),
                                             std::shared_ptr<brelvox::proxy::APIProxy>(std::move(*proxy)), none);
  auto info = session.Start(brelvox::Context::background());
  if (!info) {
    std::fprintf(stderr, "start: %s\n", info.error().text().c_str());
    return 1;
  }
  send_text(out_fd, info->Addr);
  char c;
  while (::read(in_fd, &c, 1) > 0) {
  }
  auto [stats, st] = session.Stop(brelvox::Context::background());
  if (!st) std::fprintf(stderr, "stop: %s\n", st.error().text().c_str());
  (*conn)->Close();
  send_text(out_fd, fmt::format("{} {} {}", stats.EventsHandled, stats.DroppedEvents, stats.HandlerErrors));
  return 0;
}

// The fake master's side of the match connection: counts the AI events.
class MasterTally {
 public:
  MasterTally() {
    master_.set_ws_script([this](brelvox::test::WsPeer& peer) {
      for (;;) {
        auto frame = peer.next_frame(std::chrono::milliseconds(200));
        if (!frame) {
          if (peer.wait_closed(std::chrono::milliseconds(0))) return;
          continue;
        }
        if (frame->data.find(R"("type":"ai_event")") != std::string::npos) ++events_;
      }
    });
  }
  std::string ws_url() const { return master_.ws_url(); }
  std::int64_t events() const { return events_; }

 private:
  brelvox::test::FakeMaster master_{[] {
    brelvox::test::FakeMasterOptions o;
    o.forget_taken_frames = true;
    return o;
  }()};
  std::atomic<std::int64_t> events_{0};
};

// A number from /proc/<pid>/status ("Threads", "VmHWM" in kB); -1 when absent.
long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The most threads the proxy had at any sampled moment.
class ThreadWatch {
 public:
  explicit ThreadWatch(pid_t pid)
      : pid_(pid), thread_([this] {
          while (!stop_) {
            max_ = std::max(max_.load(), proc_status(pid_, "Threads"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~ThreadWatch() {
    stop_ = true;
    thread_.join();
  }
  long max() const { return max_; }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> max_{0};
  std::thread thread_;
};

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string only;
  std::string format_only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--format") == 0 && i + 1 < argc) {
      format_only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench_proxy [--quick] [--only keepalive|stream|big|handshake|concurrent|model] "
                   "[--format anthropic|chat|responses|gemini]\n");
      return 2;
    }
  }
  auto wanted = [&](std::string_view part) { return only.empty() || only == part; };
  // Two hundred streams hold several descriptors each.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // The proxy process starts before any thread of this one.
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(to_child[1]);
    close(from_child[0]);
    _exit(proxy_child(to_child[0], from_child[1]));
  }
  close(to_child[0]);
  close(from_child[1]);
  int result = 0;
  char ca_dir_template[] = "/tmp/brelvox-bench-proxy-XXXXXX";
  const char* ca_dir = mkdtemp(ca_dir_template);
  if (ca_dir == nullptr) return 1;
  {
    MasterTally master;
    BenchUpstream upstream;
    send_text(to_child[1], upstream.address());
    send_text(to_child[1], upstream.plain_address());
    send_text(to_child[1], upstream.ca_pem());
    send_text(to_child[1], master.ws_url());
    send_text(to_child[1], ca_dir);
    auto proxy_addr = recv_text(from_child[0]);
    if (!proxy_addr) {
      std::fprintf(stderr, "the proxy process did not start\n");
      return 1;
    }
    const std::string addr = *proxy_addr;
    ThreadWatch threads(pid);
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_none);

    // Keep-alive: small streamed answers one after another.
    if (wanted("keepalive")) {
      int requests = quick ? 300 : 2000;
      double ka_direct = 0, ka_mitm = 0;
      for (int i = 0; i < 3; ++i) {
        ka_direct = std::max(ka_direct, keepalive_per_second(tls, upstream.address(), false, requests));
        ka_mitm = std::max(ka_mitm, keepalive_per_second(tls, addr, true, requests));
      }
      std::printf("keep-alive (%d small streamed requests on one connection, best of 3)\n", requests);
      std::printf("  direct %.0f/s | intercepted %.0f/s (%.3f of direct, goal >= 0.25: %s)\n", ka_direct, ka_mitm,
                  ka_mitm / ka_direct, verdict(ka_mitm / ka_direct >= 0.25));
    }

    // Event streams: direct, then intercepted.
    if (wanted("stream")) {
      int streams = quick ? 2 : 5;
      int events = quick ? 100 : 200;
      StreamStats direct, mitm;
      for (int i = 0; i < streams; ++i) {
        run_stream(tls, upstream.address(), false, events, 2000, direct);
        run_stream(tls, addr, true, events, 2000, mitm);
      }
      std::printf("event stream (%d streams x %d events, 2 ms apart)\n", streams, events);
      std::printf("  first line           direct p50 %.3f ms p99 %.3f ms | intercepted p50 %.3f ms p99 %.3f ms\n",
                  percentile(direct.ttfb_ms, 0.5), percentile(direct.ttfb_ms, 0.99), percentile(mitm.ttfb_ms, 0.5),
                  percentile(mitm.ttfb_ms, 0.99));
      double d50 = percentile(direct.line_ms, 0.5), d95 = percentile(direct.line_ms, 0.95),
             d99 = percentile(direct.line_ms, 0.99);
      double m50 = percentile(mitm.line_ms, 0.5), m95 = percentile(mitm.line_ms, 0.95),
             m99 = percentile(mitm.line_ms, 0.99);
      std::printf(
          "  per-line delay       direct p50 %.3f p95 %.3f p99 %.3f ms | intercepted p50 %.3f p95 %.3f p99 %.3f ms\n",
          d50, d95, d99, m50, m95, m99);
      std::printf("  p95 ratio %.2f (goal <= 2: %s)  events %d/%d\n", m95 / d95, verdict(m95 / d95 <= 2), mitm.events,
                  streams * events);
    }

    // Large bodies: interleaved, best of each, so that a passing load on
    // the machine weighs on all alike.
    if (wanted("big")) {
      std::size_t bytes = 50'000'000;
      int runs = quick ? 3 : 5;
      double t_direct = 0, t_mitm = 0, t_blind = 0, t_plain_direct = 0, t_plain_blind = 0;
      for (int i = 0; i < runs; ++i) {
        t_direct = std::max(t_direct, throughput_mbps(tls, upstream.address(), kApi, false, bytes));
        t_mitm = std::max(t_mitm, throughput_mbps(tls, addr, kApi, true, bytes));
        t_blind = std::max(t_blind, throughput_mbps(tls, addr, "blind.example:443", true, bytes));
        t_plain_direct = std::max(
            t_plain_direct, throughput_mbps(tls, upstream.plain_address(), "plain.example:80", false, bytes, false));
        t_plain_blind = std::max(t_plain_blind, throughput_mbps(tls, addr, "plain.example:80", true, bytes, false));
      }
      std::printf("50 MB answer (best of %d)\n", runs);
      std::printf("  intercepted          direct %.0f MB/s | proxy %.0f MB/s (%.2f, goal >= 0.5: %s)\n", t_direct,
                  t_mitm, t_mitm / t_direct, verdict(t_mitm / t_direct >= 0.5));
      std::printf("  tunnel, TLS inside   direct %.0f MB/s | proxy %.0f MB/s (%.2f, goal >= 0.9: %s)\n", t_direct,
                  t_blind, t_blind / t_direct, verdict(t_blind / t_direct >= 0.9));
      std::printf("  tunnel, plain inside direct %.0f MB/s | proxy %.0f MB/s (%.2f, goal >= 0.5: %s)\n", t_plain_direct,
                  t_plain_blind, t_plain_blind / t_plain_direct, verdict(t_plain_blind / t_plain_direct >= 0.5));
    }

    // The first handshake for a new host makes a leaf; later ones reuse it.
    if (wanted("handshake")) {
      int hosts = quick ? 10 : 30;
      std::vector<double> fresh, cached;
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < hosts; ++i) {
          auto start = Clock::now();
          Client c(tls, addr, fmt::format("h{}.bench.test:443", i), true);
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          (round == 0 ? fresh : cached).push_back(ms);
        }
      }
      std::printf("handshake through the proxy (%d hosts)\n", hosts);
      std::printf("  new host p50 %.3f ms | known host p50 %.3f ms | first-handshake cost %.3f ms\n",
                  percentile(fresh, 0.5), percentile(cached, 0.5), percentile(fresh, 0.5) - percentile(cached, 0.5));
    }

    // Many streams at once.
    if (wanted("concurrent")) {
      int concurrent = 200;
      int per_stream = quick ? 20 : 50;
      auto c_direct = run_concurrent(tls, upstream.address(), false, concurrent, per_stream);
      auto c_mitm = run_concurrent(tls, addr, true, concurrent, per_stream);
      bool c_ok = c_mitm.errors == 0 && c_mitm.secs <= 1.5 * c_direct.secs;
      std::printf("concurrency (%d streams x %d events, 10 ms apart)\n", concurrent, per_stream);
      std::printf(
          "  direct %.2f s, %d errors | intercepted %.2f s, %d complete, %d errors (%.2fx, goal <= 1.5 with no error: "
          "%s)\n",
          c_direct.secs, c_direct.errors, c_mitm.secs, c_mitm.complete, c_mitm.errors, c_mitm.secs / c_direct.secs,
          verdict(c_ok));
      if (c_mitm.errors != 0) result = 1;
    }

    // The intercepted path: model requests in each wire format, read by its
    // adapter into AI events that go over the match connection.
    if (wanted("model")) {
      int requests = quick ? 300 : 2000;
      int streams = quick ? 2 : 5;
      int events = quick ? 100 : 200;
      std::printf("intercepted model exchanges, each format read by its adapter, events to the fake master\n");
      for (const auto& f : wire_formats()) {
        if (!f.name.starts_with(format_only)) continue;
        // The streams first: the events of thousands of requests in a row
        // are still going out to the master for a while after them.
        StreamStats direct, mitm;
        for (int i = 0; i < streams; ++i) {
          run_model_stream(tls, upstream.address(), false, f, events, 2000, direct);
          run_model_stream(tls, addr, true, f, events, 2000, mitm);
        }
        double ka_direct = 0, ka_mitm = 0;
        for (int i = 0; i < 3; ++i) {
          ka_direct = std::max(ka_direct, model_keepalive_per_second(tls, upstream.address(), false, f, requests));
          ka_mitm = std::max(ka_mitm, model_keepalive_per_second(tls, addr, true, f, requests));
        }
        double ka = ka_mitm / ka_direct;
        double first = percentile(mitm.ttfb_ms, 0.5) / percentile(direct.ttfb_ms, 0.5);
        double d95 = percentile(direct.line_ms, 0.95), m95 = percentile(mitm.line_ms, 0.95);
        std::printf("  %s\n", f.name.c_str());
        std::printf("    keep-alive (%d requests, best of 3): direct %.0f/s | intercepted %.0f/s (%.3f, goal >= 0.25: %s)\n",
                    requests, ka_direct, ka_mitm, ka, verdict(ka >= 0.25));
        std::printf("    first line p50: direct %.3f ms | intercepted %.3f ms (%.2fx, goal <= 2: %s)\n",
                    percentile(direct.ttfb_ms, 0.5), percentile(mitm.ttfb_ms, 0.5), first, verdict(first <= 2));
        std::printf(
            "    per-line delay p50/p95: direct %.3f/%.3f ms | intercepted %.3f/%.3f ms (p95 %.2fx, goal <= 2: %s), "
            "lines %d/%d\n",
            percentile(direct.line_ms, 0.5), d95, percentile(mitm.line_ms, 0.5), m95, m95 / d95,
            verdict(m95 / d95 <= 2), mitm.events, streams * events);
      }
      int concurrent = 200;
      int per_stream = quick ? 20 : 50;
      const WireFormat& f = wire_formats().front();
      auto c_direct = run_concurrent(tls, upstream.address(), false, concurrent, per_stream, &f);
      auto c_mitm = run_concurrent(tls, addr, true, concurrent, per_stream, &f);
      bool c_ok = c_mitm.errors == 0 && c_mitm.secs <= 1.3 * c_direct.secs;
      std::printf("  concurrency (%s, %d streams x %d deltas, 10 ms apart)\n", f.name.c_str(), concurrent, per_stream);
      std::printf("    requests out (connection and handshakes): direct p50 %.0f max %.0f ms | intercepted p50 %.0f max "
                  "%.0f ms\n",
                  percentile(c_direct.setup_ms, 0.5), percentile(c_direct.setup_ms, 1), percentile(c_mitm.setup_ms, 0.5),
                  percentile(c_mitm.setup_ms, 1));
      std::printf("    direct %.2f s, %d errors | intercepted %.2f s, %d complete, %d errors (%.2fx, goal <= 1.3 with "
                  "no error: %s)\n",
                  c_direct.secs, c_direct.errors, c_mitm.secs, c_mitm.complete, c_mitm.errors,
                  c_mitm.secs / c_direct.secs, verdict(c_ok));
      if (c_mitm.errors != 0) result = 1;
    }

    long cores = static_cast<long>(std::thread::hardware_concurrency());
    long max_threads = threads.max();
    long hwm_kb = proc_status(pid, "VmHWM");
    std::printf(
        "proxy process (proxy, event session, match connection): at most %ld threads (goal <= %ld: %s), peak RSS "
        "%.1f MB (goal <= 40: %s)\n",
        max_threads, cores + 6, verdict(max_threads <= cores + 6), static_cast<double>(hwm_kb) / 1024.0,
        verdict(hwm_kb >= 0 && hwm_kb <= 40 * 1024));
    close(to_child[1]);
    // Every event the session handed over reached the master, none dropped.
    auto figures = recv_text(from_child[0]);
    long long handled = -1, dropped = -1, failed = -1;
    if (figures) std::sscanf(figures->c_str(), "%lld %lld %lld", &handled, &dropped, &failed);
    for (int i = 0; i < 300 && master.events() < handled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool all = handled >= 0 && dropped == 0 && failed == 0 && master.events() == handled;
    std::printf("AI events: %lld made, %lld dropped, %lld failed to send, %lld at the fake master (goal: all: %s)\n",
                handled, dropped, failed, static_cast<long long>(master.events()), verdict(all));
    if (!all) result = 1;
  }
  std::filesystem::remove_all(ca_dir);
  int status = 0;
  waitpid(pid, &status, 0);
  close(from_child[0]);
  return result;
}
