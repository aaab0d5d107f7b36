// Proxy benchmarks, measured in one run against a direct connection to the
// same local TLS upstream:
//   - time to first byte and per-line delay of an event stream through the
//     intercepted path (p50, p99);
//   - throughput of a large body through a blind tunnel and through the
//     intercepted path, as ratios to direct;
//   - the cost of the first handshake for a new host (leaf certificate);
//   - 200 concurrent intercepted streams, counted for errors.
// Goals: blind tunnel at least 0.8 of direct; intercepted event streams add
// under 1 ms per line at p99; no error at 200 streams.
//
// Run: bench_proxy [--quick]

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
#include "proxy/cert_authority.h"
#include "proxy/mitm_proxy.h"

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

// A TLS upstream: /big?n=BYTES answers that many bytes; /sse?n=N&gap_us=G
// streams N events "data: <send time ns>" G microseconds apart.
class BenchUpstream {
 public:
  BenchUpstream() : tls_(ssl::context::tls_server) {
    auto ca = CertAuthority::Generate();
    ca_ = *ca;
    auto leaf = ca_->GenerateLeaf("api.bench.test");
    leaf_ = *leaf;
    SSL_CTX_use_certificate(tls_.native_handle(), leaf_->cert());
    SSL_CTX_use_PrivateKey(tls_.native_handle(), leaf_->key());
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(1024);
    port_ = acceptor_.local_endpoint().port();
    payload_.assign(1 << 20, 'x');
    accept_thread_ = std::thread([this] { Accept(); });
  }

  ~BenchUpstream() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      tcp::socket wake(ioc_);
      wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    }
    accept_thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string ca_pem() const { return ca_->CertPEM(); }

 private:
  void Accept() {
    for (;;) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stopping_) return;
      if (ec) continue;
      s.set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, sock = std::move(s)]() mutable { Serve(std::move(sock)); });
    }
  }

  void Serve(tcp::socket sock) {
    ssl::stream<tcp::socket&> stream(sock, tls_);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::read(stream, buf, req, ec);
      if (ec) return;
      std::string target(req.target());
      if (target.starts_with("/big")) {
        std::size_t n = std::stoull(query_value(target, "n"));
        std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n", n);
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

  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  ssl::context tls_;
  std::shared_ptr<CertAuthority> ca_;
  std::shared_ptr<const brelvox::proxy::LeafCert> leaf_;
  std::uint16_t port_ = 0;
  std::string payload_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// A client TLS connection, direct or through the proxy's CONNECT.
class Client {
 public:
  Client(ssl::context& tls, const std::string& connect_to, const std::string& sni, bool via_proxy)
      : sock_(ioc_), stream_(sock_, tls) {
    auto colon = connect_to.rfind(':');
    sock_.connect(tcp::endpoint(net::ip::make_address(connect_to.substr(0, colon)),
                                static_cast<unsigned short>(std::stoi(connect_to.substr(colon + 1)))));
    sock_.set_option(tcp::no_delay(true));
    if (via_proxy) {
      std::string req = fmt::format("CONNECT {0}:443 HTTP/1.1\r\nHost: {0}:443\r\n\r\n", sni);
      net::write(sock_, net::buffer(req));
      std::string head;
      net::read_until(sock_, net::dynamic_buffer(head), "\r\n\r\n");
      if (head.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("CONNECT refused: " + head);
    }
    SSL_set_tlsext_host_name(stream_.native_handle(), sni.c_str());
    stream_.handshake(ssl::stream_base::client);
  }

  void Request(const std::string& host, const std::string& target) {
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, host);
    net::write(stream_, net::buffer(req));
  }

  // Reads until the connection ends; on_data sees every piece as it arrives.
  template <class F>
  std::size_t ReadAll(F&& on_data) {
    std::size_t total = 0;
    std::vector<char> buf(256 << 10);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = stream_.read_some(net::buffer(buf), ec);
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
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct StreamStats {
  std::vector<double> ttfb_ms;
  std::vector<double> line_ms;
  int events = 0;
};

void run_stream(ssl::context& tls, const std::string& connect_to, bool via_proxy, int events, int gap_us,
                StreamStats& out) {
  Client c(tls, connect_to, "api.bench.test", via_proxy);
  auto sent = Clock::now();
  c.Request("api.bench.test", fmt::format("/sse?n={}&gap_us={}", events, gap_us));
  bool first = true;
  std::string carry;
  c.ReadAll([&](std::string_view data) {
    auto arrived = now_ns();
    if (first) {
      out.ttfb_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      first = false;
    }
    carry.append(data);
    std::size_t pos;
    while ((pos = carry.find("data: ")) != std::string::npos) {
      auto end = carry.find('\n', pos);
      if (end == std::string::npos) break;
      std::int64_t at = std::stoll(carry.substr(pos + 6, end - pos - 6));
      out.line_ms.push_back(static_cast<double>(arrived - at) / 1e6);
      ++out.events;
      carry.erase(0, end + 1);
    }
  });
}

double throughput_mbps(ssl::context& tls, const std::string& connect_to, const std::string& sni, bool via_proxy,
                       std::size_t bytes) {
  Client c(tls, connect_to, sni, via_proxy);
  auto start = Clock::now();
  c.Request("api.bench.test", fmt::format("/big?n={}", bytes));
  std::size_t got = c.ReadAll([](std::string_view) {});
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got < bytes) throw std::runtime_error(fmt::format("short body: {} of {}", got, bytes));
  return static_cast<double>(bytes) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // Two hundred streams hold four descriptors each in this one process.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  brelvox::logging::set_handler(nullptr);
  brelvox::logging::SetupClient(false, brelvox::logging::discard_writer());

  BenchUpstream upstream;
  brelvox::proxy::MITMTestOptions test;
  test.upstream.address_map["api.bench.test:443"] = upstream.address();
  test.upstream.address_map["blind.example:443"] = upstream.address();
  test.upstream.extra_trust_pem = {upstream.ca_pem()};
  test.api_hosts = {"bench.test"};
  auto proxy = brelvox::proxy::NewMITMProxy({"bench", "", "", ""}, test);
  if (!proxy) {
    std::fprintf(stderr, "proxy: %s\n", proxy.error().text().c_str());
    return 1;
  }
  auto [ctx, cancel] = brelvox::with_cancel(brelvox::Context::background());
  auto addr = (*proxy)->Start(ctx);
  if (!addr) {
    std::fprintf(stderr, "start: %s\n", addr.error().text().c_str());
    return 1;
  }
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);

  // Event streams: direct, then intercepted.
  int streams = quick ? 2 : 5;
  int events = quick ? 100 : 200;
  StreamStats direct, mitm;
  for (int i = 0; i < streams; ++i) {
    run_stream(tls, upstream.address(), false, events, 2000, direct);
    run_stream(tls, *addr, true, events, 2000, mitm);
  }
  std::printf("event stream (%d streams x %d events, 2 ms apart)\n", streams, events);
  std::printf("  time to first byte   direct p50 %.3f ms p99 %.3f ms | intercepted p50 %.3f ms p99 %.3f ms\n",
              percentile(direct.ttfb_ms, 0.5), percentile(direct.ttfb_ms, 0.99), percentile(mitm.ttfb_ms, 0.5),
              percentile(mitm.ttfb_ms, 0.99));
  double d50 = percentile(direct.line_ms, 0.5), d99 = percentile(direct.line_ms, 0.99);
  double m50 = percentile(mitm.line_ms, 0.5), m99 = percentile(mitm.line_ms, 0.99);
  std::printf("  per-line delay       direct p50 %.3f ms p99 %.3f ms | intercepted p50 %.3f ms p99 %.3f ms\n", d50,
              d99, m50, m99);
  std::printf("  added by the proxy   p50 %.3f ms p99 %.3f ms (goal: p99 under 1 ms)  events %d/%d\n", m50 - d50,
              m99 - d99, mitm.events, streams * events);

  // Throughput of a large body.
  std::size_t bytes = quick ? (64u << 20) : (256u << 20);
  int runs = quick ? 3 : 5;
  // Interleaved, best of each, so that a passing load on the machine
  // weighs on all three alike.
  double t_direct = 0, t_blind = 0, t_mitm = 0;
  for (int i = 0; i < runs; ++i) {
    t_direct = std::max(t_direct, throughput_mbps(tls, upstream.address(), "api.bench.test", false, bytes));
    t_blind = std::max(t_blind, throughput_mbps(tls, *addr, "blind.example", true, bytes));
    t_mitm = std::max(t_mitm, throughput_mbps(tls, *addr, "api.bench.test", true, bytes));
  }
  std::printf("throughput (%zu MiB body, best of %d)\n", bytes >> 20, runs);
  std::printf("  direct %.0f MB/s | blind tunnel %.0f MB/s (%.2f of direct, goal >= 0.8) | intercepted %.0f MB/s (%.2f of direct)\n",
              t_direct, t_blind, t_blind / t_direct, t_mitm, t_mitm / t_direct);

  // The first handshake for a new host makes a leaf; later ones reuse it.
  int hosts = quick ? 10 : 30;
  std::vector<double> fresh, cached;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < hosts; ++i) {
      auto start = Clock::now();
      Client c(tls, *addr, fmt::format("h{}.bench.test", i), true);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      (round == 0 ? fresh : cached).push_back(ms);
    }
  }
  std::printf("handshake through the proxy (%d hosts)\n", hosts);
  std::printf("  new host p50 %.3f ms | known host p50 %.3f ms | first-handshake cost %.3f ms\n",
              percentile(fresh, 0.5), percentile(cached, 0.5), percentile(fresh, 0.5) - percentile(cached, 0.5));

  // Many intercepted streams at once.
  int concurrent = 200;
  int per_stream = quick ? 20 : 50;
  std::atomic<int> errors{0}, complete{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < concurrent; ++i) {
    threads.emplace_back([&] {
      try {
        StreamStats s;
        run_stream(tls, *addr, true, per_stream, 10000, s);
        if (s.events == per_stream) {
          ++complete;
        } else {
          ++errors;
        }
      } catch (const std::exception&) {
        ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("concurrency: %d intercepted streams x %d events: %d complete, %d errors, %.2f s (goal: no error)\n",
              concurrent, per_stream, complete.load(), errors.load(), secs);

  (void)(*proxy)->Stop();
  cancel();
  return errors.load() == 0 ? 0 : 1;
}
