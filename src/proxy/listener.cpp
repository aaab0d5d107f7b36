#include "proxy/listener.h"

#include <exception>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/proxy_log.h"
#include "proxy/spawn.h"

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
  // The loop runs on a context of io, so io outlives it.
  Acceptor(IoPool& io, ServerEnv env, tcp::acceptor acceptor, std::string name, ServeOptions serve)
      : io_(io), env_(env), acceptor_(std::move(acceptor)), name_(std::move(name)), serve_(std::move(serve)) {}
  ~Acceptor() override { env_.tracker->Remove(id_); }

  bool Register() {
    id_ = env_.tracker->Add(weak_from_this());
    return id_ != 0;
  }

  void Start() {
    auto self = shared_from_this();
    Spawn(acceptor_.get_executor(), self->Loop(), "proxy accept loop", [self] {});
  }

  void Shutdown(bool) override {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->acceptor_.close(ec);
    });
  }

 private:
  Task<void> Loop() {
    while (acceptor_.is_open()) {
      error_code ec;
      // Each connection is pinned to one of the pool's contexts, whose one
      // thread runs all of it: no strand is needed.
      net::any_io_executor home = io_.next_context().get_executor();
      tcp::socket s = co_await acceptor_.async_accept(home, net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) co_return;
        Log().error(name_ + ": proxy server error", {{"error", ec.message()}});
        // A passing failure (too many open files, say) should not end the
        // listener; try again shortly.
        net::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      Take(std::move(s));
      // The rest of a burst is taken now, not one per turn of this thread's
      // event loop behind the handshakes it also runs: two hundred agents
      // connecting at once would otherwise wait their turn to be accepted.
      if (!acceptor_.non_blocking()) acceptor_.non_blocking(true, ec);
      while (!ec) {
        tcp::socket more = acceptor_.accept(io_.next_context(), ec);
        if (!ec) Take(std::move(more));
      }
    }
  }

  void Take(tcp::socket s) {
    error_code rec;
    // Streams go out a line at a time: no waiting for acknowledgements.
    s.set_option(tcp::no_delay(true), rec);
    auto remote = s.remote_endpoint(rec);
    TakenConn conn;
    conn.remote = rec ? std::string() : endpoint_text(remote);
    conn.stream = std::make_unique<beast::tcp_stream>(std::move(s));
    ServePlain(env_, std::move(conn), serve_);
  }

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
  // No stop begins after this; a done callback running now is waited for.
  {
    DoneRegistration reg;
    {
      std::lock_guard lock(ctx_mu_);
      reg = std::move(stop_on_done_);
    }
  }
  (void)stop("", nullptr);
  joinStopper();
}

void ProxyServer::joinStopper() {
  std::thread t;
  {
    std::lock_guard lock(ctx_mu_);
    t = std::move(stopper_);
  }
  if (!t.joinable()) return;
  // A stop that drops the last owner of this server runs its destructor on
  // the stopping thread itself: that thread is past its last use of the
  // server, so it is let go rather than joined.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
    return;
  }
  t.join();
}

void ProxyServer::stopOnDone(std::uint64_t generation, const std::function<Status()>& stop_fn,
                             const std::string& name) {
  std::lock_guard lock(ctx_mu_);
  // One stop at a time; a new start joins the previous one first.
  if (stopper_.joinable()) return;
  stopper_ = std::thread([this, generation, stop_fn, name] {
    {
      std::lock_guard lock(mu_);
      // The server this context started was already stopped (and maybe
      // started again under another context).
      if (!started_ || generation_ != generation) return;
    }
    if (stop_fn) {
      (void)stop_fn();
    } else {
      (void)this->stop(name, nullptr);
    }
  });
}

bool ProxyServer::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

Result<std::string> ProxyServer::start(const Context& ctx, ProxyServerConfig cfg) {
  // A stop begun by an earlier start context ends before this start; it
  // takes the server's lock, so it is joined without holding it.
  joinStopper();
  std::unique_lock lock(mu_);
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

  tracker_->Reopen();
  auto acc = std::make_shared<Acceptor>(*io_, env(), std::move(acceptor), cfg.name, cfg.serve);
  if (!acc->Register()) return failf("{}: failed to listen: listener is closing", cfg.error_prefix);
  addr_ = endpoint_text(local);
  started_ = true;
  const std::uint64_t generation = ++generation_;
  const std::string addr = addr_;
  Log().info(cfg.name + ": proxy listening", {{"addr", addr_}, {"target", cfg.target}});
  acc->Start();
  lock.unlock();

  // The start context's end stops the server. The callback only starts the
  // stop on a thread of its own: the cancelling thread never waits for it,
  // and it may run at once, here, when the context has already ended.
  auto reg = ctx.on_done(
      [this, generation, stop = std::move(cfg.stop), name = cfg.name] { stopOnDone(generation, stop, name); });
  DoneRegistration old;
  {
    std::lock_guard ctx_lock(ctx_mu_);
    old = std::exchange(stop_on_done_, std::move(reg));
  }
  // Unhooked outside the lock its callback takes.
  old.reset();
  return addr;
}

Status ProxyServer::stop(const std::string& name, const std::function<void()>& before_shutdown) {
  std::lock_guard lock(mu_);
  if (!started_) return {};
  started_ = false;
  if (before_shutdown) before_shutdown();
  if (!name.empty()) Log().info(name + ": shutting down proxy", {{"addr", addr_}});

  tracker_->ShutdownAll(false);
  bool graceful = tracker_->WaitEmpty(std::chrono::steady_clock::now() + kProxyShutdownTimeout);
  if (!graceful) {
    // Whatever is still running after the grace period is cut: its request
    // contexts end, so handlers waiting on upstream calls return.
    tracker_->ShutdownAll(true);
    tracker_->WaitEmpty(std::chrono::steady_clock::now() + kProxyShutdownTimeout);
  }
  if (!graceful) return fail(Error(kDeadlineExceeded));
  return {};
}

std::string ProxyServer::baseURL(std::string_view suffix, bool empty_before_start) {
  std::lock_guard lock(mu_);
  if (empty_before_start && addr_.empty()) return {};
  return "http://" + addr_ + std::string(suffix);
}

}  // namespace brelvox::proxy::detail
