// The program loop under load: messages sent from another thread into a
// program that draws on a pseudo-terminal, and the cost of one full-screen
// frame (view plus the bytes the renderer writes).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>
#include <string>
#include <thread>

#include "ui/program.h"
#include "ui/renderer.h"
#include "ui/style.h"

namespace {

using namespace brelvox;
using namespace brelvox::ui;

// A pseudo-terminal whose master side is read and thrown away, as a
// terminal emulator would consume it.
class Pty {
 public:
  Pty(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) std::abort();
    if (pipe(stop_) != 0) std::abort();
    drain_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        auto n = ::read(master_, buf, sizeof buf);
        if (n > 0) bytes_ += static_cast<std::size_t>(n);
      }
    });
  }
  ~Pty() {
    [[maybe_unused]] auto r = ::write(stop_[1], "x", 1);
    drain_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::close(slave_);
    ::close(master_);
  }
  int slave() const { return slave_; }
  std::size_t bytes() const { return bytes_.load(); }

 private:
  int master_ = -1, slave_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<std::size_t> bytes_{0};
  std::thread drain_;
};

// A dashboard-like screen: a header, a counter and a block of styled rows.
struct Dashboard {
  long count = 0;
  int width = 200, height = 50;

  Cmd init() { return nullptr; }
  Cmd update(const Msg& m) {
    if (auto* n = msg_as<long>(m)) count += *n;
    if (auto* ws = msg_as<WindowSizeMsg>(m)) {
      width = ws->width;
      height = ws->height;
    }
    return nullptr;
  }
  std::string view() const {
    static const Style title = Style().bold().foreground(Color("#FFFFFF")).background(Color("#7D56F4")).padding(0, 1);
    static const Style key = Style().foreground(Color("#999999"));
    static const Style value = Style().bold().foreground(Color("#FFFFFF"));
    std::string out = title.render("brelvox") + "  messages: " + value.render(std::to_string(count)) + "\n\n";
    for (int row = 0; row < height - 3; ++row) {
      std::string line = key.render(fmt::format("row {:>3}: ", row)) +
                         value.render(fmt::format("value {:>8}", count + row)) + std::string(width - 30, '.');
      out += line;
      out += '\n';
    }
    return out;
  }
};

void BM_SendThousandMessagesIntoRunningProgram(benchmark::State& state) {
  Pty pty(200, 50);
  ProgramOptions opts;
  opts.input_fd = -1;
  opts.output_fd = pty.slave();
  opts.alt_screen = true;
  opts.handle_signals = false;
  Program program(Dashboard{}, opts);
  std::thread loop([&] { (void)program.run(); });
  auto sender = program.sender();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) sender.send(1L);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  program.quit();
  loop.join();
  state.counters["pty_bytes"] = static_cast<double>(pty.bytes());
}
BENCHMARK(BM_SendThousandMessagesIntoRunningProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void frame_bench(benchmark::State& state, bool whole_frame_changes) {
  DefaultProfileOverride colors{ColorProfile::true_color()};
  Dashboard model;
  Renderer::State rs;
  std::size_t bytes = 0;
  long n = 0;
  for (auto _ : state) {
    ++n;
    if (whole_frame_changes) model.count = n;
    std::string frame = model.view();
    if (!whole_frame_changes) frame += std::to_string(n);  // only the last line changes
    std::string out = Renderer::diff(rs, frame, TerminalSize{200, 50}, true);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_ViewAndRender200x50_AllLinesChange(benchmark::State& state) { frame_bench(state, true); }
void BM_ViewAndRender200x50_OneLineChanges(benchmark::State& state) { frame_bench(state, false); }
BENCHMARK(BM_ViewAndRender200x50_AllLinesChange)->Unit(benchmark::kMicrosecond);

// The renderer's share: the same frames, views made beforehand.
void BM_Render200x50_AllLinesChange(benchmark::State& state) {
  DefaultProfileOverride colors{ColorProfile::true_color()};
  Dashboard model;
  std::vector<std::string> frames;
  for (int i = 0; i < 64; ++i) {
    model.count = i;
    frames.push_back(model.view());
  }
  Renderer::State rs;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string out = Renderer::diff(rs, frames[i++ % frames.size()], TerminalSize{200, 50}, true);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Render200x50_AllLinesChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViewAndRender200x50_OneLineChanges)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
