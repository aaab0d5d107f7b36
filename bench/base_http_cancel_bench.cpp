// How long a cancelled Context takes to end an HTTP call that is waiting on a
// server that never answers: the time from cancel() to http_do returning.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/http_client.h"

namespace {

using namespace brelvox;

// Accepts connections on 127.0.0.1, reads what comes and never answers;
// counts the requests whose head has arrived.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~SilentServer() {
    thread_.request_stop();
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/wait", port_); }
  int heads() const { return heads_.load(); }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients_.push_back(c);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
        } else if (std::string_view(buf, static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos) {
          heads_.fetch_add(1);
        }
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;  // server thread only
  std::atomic<int> heads_{0};
  std::jthread thread_;
};

// Each iteration: start a call, wait until the server has its request, cancel
// and time how long the call takes to return.
void BM_CancelEndsAWaitingCall(benchmark::State& state) {
  SilentServer server;
  std::vector<double> ms;
  for (auto _ : state) {
    auto [ctx, cancel] = with_cancel(Context::background());
    int before = server.heads();
    std::chrono::steady_clock::time_point cancelled, returned;
    std::jthread call([&, ctx = ctx] {
      HttpRequest req;
      req.url = server.url();
      (void)http_do(ctx, req);
      returned = std::chrono::steady_clock::now();
    });
    while (server.heads() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    cancelled = std::chrono::steady_clock::now();
    cancel();
    call.join();
    double took = std::chrono::duration<double, std::milli>(returned - cancelled).count();
    ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
  }
}
// Goal: the call ends well within 100 ms of the cancel.
BENCHMARK(BM_CancelEndsAWaitingCall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
