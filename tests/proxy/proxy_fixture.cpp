#include "proxy_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "proxy/host_rules.h"

namespace brelvox::proxy::testing {

void ProxyFixture::SetUp() {
  test::FakeUpstream::Options opts;
  opts.hosts = kFakeHosts;
  upstream_ = std::make_unique<test::FakeUpstream>(
      [](const test::UpstreamRequestRecord& r) { return test::UpstreamReply::json(200, "{\"path\":\"" + r.target + "\"}"); },
      opts);
  StartProxy();
}

void ProxyFixture::TearDown() {
  if (proxy_) (void)proxy_->Stop();
  proxy_.reset();
  if (cancel_) cancel_();
  upstream_.reset();
}

void ProxyFixture::StartProxy(MITMConfig config, std::vector<std::string> api_hosts) {
  if (proxy_) (void)proxy_->Stop();
  proxy_.reset();
  MITMTestOptions t;
  for (const auto& h : redirected_hosts_) t.upstream.address_map[h + ":443"] = upstream_->address();
  t.upstream.extra_trust_pem = {upstream_->ca_pem()};
  t.api_hosts = std::move(api_hosts);
  t.handshake_timeout = handshake_timeout_;
  auto p = NewMITMProxy(std::move(config), t);
  ASSERT_TRUE(p) << p.error().text();
  proxy_ = std::move(*p);
  auto [ctx, cancel] = with_cancel(brelvox::Context::background());
  cancel_ = cancel;
  auto addr = proxy_->Start(ctx);
  ASSERT_TRUE(addr) << addr.error().text();
  addr_ = *addr;
  proxy_ca_file_ = tmp_.file("proxy-ca.pem");
  WriteFile(proxy_ca_file_, proxy_->CACertPEM());
}

CommandResult ProxyFixture::Curl(std::vector<std::string> args, bool trust_upstream_ca) {
  std::vector<std::string> argv = {"curl",       "-sS",      "--max-time", "30", "--noproxy", "",
                                   "-x",         "http://" + addr_, "--cacert",
                                   trust_upstream_ca ? upstream_->ca_file() : proxy_ca_file_,
                                   "-w",         "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

RawClient::RawClient(const std::string& hostport) {
  std::string host, port;
  if (!splitHostPort(hostport, host, port)) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawClient::ReadUntil(const std::string& until, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffered_.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
  auto pos = buffered_.find(until);
  std::string out;
  if (pos == std::string::npos) {
    out.swap(buffered_);
  } else {
    out = buffered_.substr(0, pos + until.size());
    buffered_.erase(0, pos + until.size());
  }
  return out;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

void RawClient::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace brelvox::proxy::testing
