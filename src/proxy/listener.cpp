#include "proxy/listener.h"

#include <condition_variable>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "proxy/proxy_log.h"

namespace brelvox::proxy::detail {
namespace {

using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The accept loop, tracked like a connection so a stop closes it.
class Acceptor final : public Closable, public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(IoPool& io, ServerEnv env, tcp::acceptor acceptor, std::string name, ServeOptions serve)
      : io_(io), env_(env), acceptor_(std::move(acceptor)), name_(std::move(name)), serve_(std::move(serve)) {}
  ~Acceptor() override { env_.tracker->Remove(id_); }

  bool Register() {
    id_ = env_.tracker->Add(weak_from_this());
    return id_ != 0;
  }

  void Accept() {
    acceptor_.async_accept(net::make_strand(io_.context()), [self = shared_from_this()](error_code ec, tcp::socket s) {
      if (ec) {
        if (ec != net::error::operation_aborted && self->acceptor_.is_open()) {
          Log().error(self->name_ + ": proxy server error", {{"error", ec.message()}});
          // A passing failure (too many open files, say) should not end the
          // listener; try again shortly.
          auto timer = std::make_shared<net::steady_timer>(self->acceptor_.get_executor(), std::chrono::milliseconds(50));
          timer->async_wait([self, timer](error_code) {
            if (self->acceptor_.is_open()) self->Accept();
          });
        }
        return;
      }
      error_code rec;
      // Streams go out a line at a time: no waiting for acknowledgements.
      s.set_option(tcp::no_delay(true), rec);
      auto remote = s.remote_endpoint(rec);
      TakenConn conn;
      conn.remote = rec ? std::string() : endpoint_text(remote);
      conn.stream = std::make_unique<beast::tcp_stream>(std::move(s));
      ServePlain(self->env_, std::move(conn), self->serve_);
      self->Accept();
    });
  }

  void Shutdown(bool) override {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->acceptor_.close(ec);
    });
  }

 private:
  IoPool& io_;
  ServerEnv env_;
  tcp::acceptor acceptor_;
  std::string name_;
  ServeOptions serve_;
  std::uint64_t id_ = 0;
};

}  // namespace

ProxyServer::ProxyServer(std::shared_ptr<IoPool> io) : io_(std::move(io)) {}

ProxyServer::~ProxyServer() {
  (void)stop("", nullptr);
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

bool ProxyServer::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

Result<std::string> ProxyServer::start(const Context& ctx, ProxyServerConfig cfg) {
  std::lock_guard lock(mu_);
  if (started_) return addr_;
  tcp::acceptor acceptor(net::make_strand(io_->context()));
  error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(wrap(Error(ec.message()), "{}: failed to listen", cfg.error_prefix));
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail(wrap(Error(ec.message()), "{}: failed to listen", cfg.error_prefix));

  tracker_.Reopen();
  auto acc = std::make_shared<Acceptor>(*io_, env(), std::move(acceptor), cfg.name, cfg.serve);
  if (!acc->Register()) return failf("{}: failed to listen: listener is closing", cfg.error_prefix);
  addr_ = endpoint_text(local);
  started_ = true;
  Log().info(cfg.name + ": proxy listening", {{"addr", addr_}, {"target", cfg.target}});
  acc->Accept();

  // The watcher: the start context's end stops the server.
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) {
    watcher_.request_stop();
    watcher_.join();
  }
  watcher_ = std::jthread([ctx, stop = cfg.stop, name = cfg.name, this](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    auto reg = ctx.on_done([&] {
      std::lock_guard l(m);
      cv.notify_all();
    });
    {
      std::unique_lock l(m);
      cv.wait(l, st, [&] { return ctx.done(); });
    }
    if (st.stop_requested() || !ctx.done()) return;
    if (stop) {
      (void)stop();
    } else {
      (void)this->stop(name, nullptr);
    }
  });
  return addr_;
}

Status ProxyServer::stop(const std::string& name, const std::function<void()>& before_shutdown) {
  std::lock_guard lock(mu_);
  if (!started_) return {};
  started_ = false;
  if (before_shutdown) before_shutdown();
  if (!name.empty()) Log().info(name + ": shutting down proxy", {{"addr", addr_}});
  watcher_.request_stop();

  tracker_.ShutdownAll(false);
  bool graceful = tracker_.WaitEmpty(std::chrono::steady_clock::now() + kProxyShutdownTimeout);
  if (!graceful) {
    // Whatever is still running after the grace period is cut: its request
    // contexts end, so handlers waiting on upstream calls return.
    tracker_.ShutdownAll(true);
    tracker_.WaitEmpty(std::chrono::steady_clock::now() + kProxyShutdownTimeout);
  }
  workers_.Join();
  if (!graceful) return fail(Error(kDeadlineExceeded));
  return {};
}

std::string ProxyServer::baseURL(std::string_view suffix, bool empty_before_start) {
  std::lock_guard lock(mu_);
  if (empty_before_start && addr_.empty()) return {};
  return "http://" + addr_ + std::string(suffix);
}

}  // namespace brelvox::proxy::detail
