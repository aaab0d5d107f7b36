#include "support/fake_upstream.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/http_wire.h"
#include "support/loopback_listener.h"

namespace brelvox::test {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

void add_ext(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  return x;
}

std::string pem_of(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

UpstreamReply UpstreamReply::text(int status, std::string body, std::string content_type) {
  UpstreamReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

UpstreamReply UpstreamReply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

UpstreamReply UpstreamReply::sse(const std::vector<std::string>& lines, std::chrono::milliseconds gap) {
  UpstreamReply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  bool first = true;
  for (const auto& l : lines) {
    r.chunks.push_back({l + "\n", first ? std::chrono::milliseconds(0) : gap});
    first = false;
  }
  return r;
}

struct FakeUpstream::Impl {
  Options options;
  net::io_context ioc;
  LoopbackListener listener{ioc};
  HandledRequests<UpstreamRequestRecord, Handler> requests{listener};
  std::unique_ptr<ssl::context> tls;
  std::string ca_pem;
  std::string ca_path;
  // Answers whose writing failed because the client went away.
  std::mutex cut_mu;
  std::condition_variable cut_cv;
  std::size_t cut_by_client = 0;

  void note_cut_by_client() {
    {
      std::lock_guard lk(cut_mu);
      ++cut_by_client;
    }
    cut_cv.notify_all();
  }

  void make_certificates() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "fake upstream test CA", nullptr);
    add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, ca_key, EVP_sha256());

    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* leaf = make_cert(key, options.hosts.empty() ? "localhost" : options.hosts.front(), ca);
    add_ext(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf, ca, NID_key_usage, "critical,digitalSignature");
    add_ext(leaf, ca, NID_ext_key_usage, "serverAuth");
    add_ext(leaf, ca, NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& h : options.hosts) {
      unsigned char buf[16];
      bool ip = inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
      if (!san.empty()) san += ",";
      san += (ip ? "IP:" : "DNS:") + h;
    }
    if (!san.empty()) add_ext(leaf, ca, NID_subject_alt_name, san.c_str());
    X509_sign(leaf, ca_key, EVP_sha256());

    ca_pem = pem_of(ca);
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX_use_certificate(tls->native_handle(), leaf);
    SSL_CTX_use_PrivateKey(tls->native_handle(), key);
    X509_free(leaf);
    EVP_PKEY_free(key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }

  void serve(std::uint64_t id, tcp::socket& sock) {
    if (tls) {
      ssl::stream<tcp::socket&> stream(sock, *tls);
      error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) {
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        serve_requests(stream, id, sni ? sni : "");
      }
    } else {
      serve_requests(sock, id, "");
    }
  }

  template <class Stream>
  void serve_requests(Stream& stream, std::uint64_t conn, const std::string& sni) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1ull << 30);
      parser.header_limit(1 << 20);
      error_code ec;
      http::read(stream, buf, parser, ec);
      if (ec) return;
      const auto& msg = parser.get();
      UpstreamRequestRecord req;
      static_cast<ReceivedRequest&>(req) = to_received(msg);
      req.sni = sni;
      req.connection = conn;
      Handler h = requests.record(req);
      UpstreamReply reply = h ? h(req) : UpstreamReply::text(404, "no handler");
      if (reply.reset) return;
      if (reply.close_notify) {
        // A TLS close_notify (an orderly end of the stream), then the close.
        if constexpr (requires { stream.shutdown(ec); }) stream.shutdown(ec);
        return;
      }
      if (reply.delay.count() > 0 && !listener.pause(reply.delay)) return;
      if (reply.hang) {
        listener.hold_until_stopped();
        return;
      }
      if (!write_reply(stream, reply)) return;
      if (reply.close || !msg.keep_alive()) return;
    }
  }

  template <class Stream>
  bool write_reply(Stream& stream, const UpstreamReply& r) {
    std::string head = reply_head(r.status, r.headers);
    bool chunked = !r.chunks.empty();
    if (chunked) {
      if (!has_header(r.headers, "Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_header(r.headers, "Content-Length")) {
      head += fmt::format("Content-Length: {}\r\n", r.body.size());
    }
    if (r.close) head += "Connection: close\r\n";
    head += "\r\n";
    error_code ec;
    auto send = [&](std::string_view data) {
      net::write(stream, net::buffer(data.data(), data.size()), ec);
      if (ec) note_cut_by_client();
      return !ec;
    };
    std::size_t budget = r.cut_body_after.value_or(static_cast<std::size_t>(-1));
    // Body bytes in wire form (chunk framing included) up to the cut.
    auto send_body = [&](std::string_view data) -> bool {
      if (budget == 0) return false;
      std::string_view part = data.substr(0, std::min(budget, data.size()));
      budget -= part.size();
      if (!send(part)) return false;
      return part.size() == data.size();
    };
    if (!send(head)) return false;
    if (!chunked) return send_body(r.body);
    for (const auto& c : r.chunks) {
      if (c.delay.count() > 0 && !listener.pause(c.delay)) return false;
      std::string framed = fmt::format("{:x}\r\n", c.data.size()) + c.data + "\r\n";
      if (!send_body(framed)) return false;
    }
    return send_body("0\r\n\r\n");
  }
};

FakeUpstream::FakeUpstream(Handler handler) : FakeUpstream(std::move(handler), Options{}) {}

FakeUpstream::FakeUpstream(Handler handler, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->requests.set_handler(std::move(handler));
  if (impl_->options.tls) impl_->make_certificates();
  impl_->listener.start([impl = impl_.get()](std::uint64_t id, tcp::socket& sock) { impl->serve(id, sock); });
}

FakeUpstream::~FakeUpstream() { stop(); }

void FakeUpstream::stop() {
  if (!impl_->listener.begin_stop()) return;
  impl_->listener.finish_stop();
  std::error_code fec;
  if (!impl_->ca_path.empty()) std::filesystem::remove(impl_->ca_path, fec);
}

std::uint16_t FakeUpstream::port() const { return impl_->listener.port(); }

std::string FakeUpstream::address() const { return fmt::format("127.0.0.1:{}", port()); }

std::string FakeUpstream::origin() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", port());
}

const std::string& FakeUpstream::ca_pem() const { return impl_->ca_pem; }

std::string FakeUpstream::ca_file() const {
  std::lock_guard lk(impl_->listener.mu);
  if (impl_->ca_path.empty()) {
    auto path = std::filesystem::temp_directory_path() / fmt::format("fake-upstream-ca-{}-{}.pem", ::getpid(), port());
    std::ofstream(path) << impl_->ca_pem;
    impl_->ca_path = path.string();
  }
  return impl_->ca_path;
}

void FakeUpstream::set_handler(Handler handler) { impl_->requests.set_handler(std::move(handler)); }

std::vector<UpstreamRequestRecord> FakeUpstream::requests() const { return impl_->requests.all(); }

std::size_t FakeUpstream::request_count() const { return impl_->requests.count(); }

bool FakeUpstream::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->requests.wait_for(n, timeout);
}

std::size_t FakeUpstream::connection_count() const { return impl_->listener.accepted(); }

bool FakeUpstream::wait_for_answers_cut_by_client(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->cut_mu);
  return impl_->cut_cv.wait_for(lk, timeout, [&] { return impl_->cut_by_client >= n; });
}

}  // namespace brelvox::test
