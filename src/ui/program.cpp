#include "ui/program.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/signal_hub.h"
#include "ui/input_reader.h"
#include "ui/renderer.h"
#include "ui/resize_watch.h"
#include "ui/terminal.h"
#include "ui/worker_pool.h"

namespace brelvox::ui {

namespace detail {

// Everything that threads other than the loop touch. Shared, so that worker
// threads and senders can outlive the program safely.
struct ProgramState {
  enum class Phase { Idle, Running, Ended };
  enum class EndKind { None, Interrupt, Context, Failure };

  struct Entry {
    Msg msg;
    std::uint64_t ticket = 0;  // non-zero: a sender waits for it
  };

  std::mutex mu;
  std::condition_variable loop_cv;
  std::condition_variable taken_cv;
  Phase phase = Phase::Idle;
  std::deque<Entry> queue;
  std::uint64_t next_ticket = 0;
  std::uint64_t taken = 0;
  EndKind end = EndKind::None;
  std::optional<Error> failure;
  std::thread::id loop_thread;

  // From the program's own threads: never waits. False once ended.
  bool push(Msg m) {
    {
      std::lock_guard lk(mu);
      if (phase == Phase::Ended) return false;
      queue.push_back(Entry{std::move(m), 0});
    }
    loop_cv.notify_one();
    return true;
  }

  void send(Msg m) {
    std::unique_lock lk(mu);
    if (phase == Phase::Ended) return;
    if (phase == Phase::Running && std::this_thread::get_id() == loop_thread) {
      queue.push_back(Entry{std::move(m), 0});
      return;
    }
    auto ticket = ++next_ticket;
    queue.push_back(Entry{std::move(m), ticket});
    loop_cv.notify_one();
    taken_cv.wait(lk, [&] { return phase == Phase::Ended || taken >= ticket; });
  }

  // The first end request wins.
  void request_end(EndKind kind, std::optional<Error> err = std::nullopt) {
    {
      std::lock_guard lk(mu);
      if (phase == Phase::Ended || end != EndKind::None) return;
      end = kind;
      failure = std::move(err);
    }
    loop_cv.notify_one();
  }

  // The program has ended: senders return, late messages are dropped.
  void close() {
    std::deque<Entry> dropped;
    {
      std::lock_guard lk(mu);
      phase = Phase::Ended;
      dropped.swap(queue);
    }
    taken_cv.notify_all();
    loop_cv.notify_all();
  }
};

}  // namespace detail

namespace {

using detail::ProgramState;
using EndKind = ProgramState::EndKind;

Error panic_error(const char* what) {
  return Error::with_sentinel(fmt::format("{}: {}", kProgramPanic.text, what), kProgramPanic);
}

// Fires tick commands on one thread of the program's own.
class Timers {
 public:
  explicit Timers(std::shared_ptr<ProgramState> state) : state_(std::move(state)) {}
  ~Timers() { stop(); }

  void add(const Cmd& cmd) {
    auto due = std::chrono::steady_clock::now() + cmd.delay();
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      due_.emplace(due, cmd);
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token st) { loop(st); });
      }
    }
    cv_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lk, st, [&] { return !due_.empty(); });
        continue;
      }
      auto next = due_.begin()->first;
      if (std::chrono::steady_clock::now() < next) {
        cv_.wait_until(lk, st, next, [&] { return !due_.empty() && due_.begin()->first < next; });
        continue;
      }
      Cmd cmd = due_.begin()->second;
      due_.erase(due_.begin());
      lk.unlock();
      try {
        Msg m = cmd.fire(std::chrono::system_clock::now());
        if (m.has_value()) state_->push(std::move(m));
      } catch (const std::exception& e) {
        state_->request_end(EndKind::Failure, panic_error(e.what()));
      } catch (...) {
        state_->request_end(EndKind::Failure, panic_error("unknown exception"));
      }
      lk.lock();
    }
  }

  std::shared_ptr<ProgramState> state_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, Cmd> due_;
  bool stopped_ = false;
  std::jthread thread_;
};

class Executor {
 public:
  Executor(std::shared_ptr<ProgramState> state, Context ctx, Timers& timers)
      : state_(std::move(state)), ctx_(std::move(ctx)), timers_(timers) {}

  void exec(const Cmd& cmd) {
    switch (cmd.kind()) {
      case Cmd::Kind::None:
        return;
      case Cmd::Kind::Batch:
        for (const auto& c : cmd.children()) exec(c);
        return;
      case Cmd::Kind::Quit:
        state_->push(QuitMsg{});
        return;
      case Cmd::Kind::Tick:
        timers_.add(cmd);
        return;
      case Cmd::Kind::Func:
        run_on_worker([state = state_, cmd, ctx = ctx_] {
          try {
            Msg m = cmd.run(ctx);
            if (m.has_value()) state->push(std::move(m));
          } catch (const std::exception& e) {
            state->request_end(EndKind::Failure, panic_error(e.what()));
          } catch (...) {
            state->request_end(EndKind::Failure, panic_error("unknown exception"));
          }
        });
        return;
    }
  }

 private:
  std::shared_ptr<ProgramState> state_;
  Context ctx_;
  Timers& timers_;
};

// Sends the terminal's size after each resize, when it changed.
class SizeWatch {
 public:
  SizeWatch(std::shared_ptr<ProgramState> state, int fd, std::optional<TerminalSize> initial)
      : shared_(std::make_shared<Shared>()) {
    shared_->last = initial;
    if (fd < 0) return;
    sub_ = watch_resizes([state = std::move(state), fd, sh = shared_] {
      auto size = terminal_size(fd);
      if (!size) return;
      {
        std::lock_guard lk(sh->mu);
        if (sh->last == size) return;
        sh->last = size;
      }
      state->push(WindowSizeMsg{size->width, size->height});
    });
  }
  void stop() { sub_.reset(); }

 private:
  struct Shared {
    std::mutex mu;
    std::optional<TerminalSize> last;
  };
  std::shared_ptr<Shared> shared_;
  ResizeSubscription sub_;
};

Status run_loop(detail::ModelBase& model, const ProgramOptions& opts, const std::shared_ptr<ProgramState>& state,
                const Context& cmd_ctx) {
  ProgramState& st = *state;
  // Whatever happens below, the program counts as ended when this returns.
  struct Closer {
    ProgramState& s;
    ~Closer() { s.close(); }
  } closer{st};

  TerminalModes modes;
  modes.raw_input = opts.input_fd >= 0;
  modes.alt_screen = opts.alt_screen;
  modes.hide_cursor = opts.hide_cursor;
  modes.bracketed_paste = opts.bracketed_paste && opts.input_fd >= 0;
  auto term = TerminalSession::open(opts.input_fd, opts.output_fd >= 0 ? opts.output_fd : -1, modes);
  if (!term) return fail(term.error());

  int fps = opts.max_fps > 0 ? opts.max_fps : 60;
  auto interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / fps;
  std::optional<Renderer> renderer;
  if (opts.output_fd >= 0) renderer.emplace(opts.output_fd, opts.alt_screen, interval);

  int size_fd = is_terminal(opts.output_fd) ? opts.output_fd : (is_terminal(opts.input_fd) ? opts.input_fd : -1);
  std::optional<TerminalSize> size = size_fd >= 0 ? terminal_size(size_fd) : std::nullopt;

  Timers timers(state);
  Executor executor(state, cmd_ctx, timers);

  std::optional<InputReader> reader;
  if (opts.input_fd >= 0) {
    reader.emplace(
        opts.input_fd, [state](KeyMsg k) { state->push(std::move(k)); },
        [state](Error e) { state->request_end(EndKind::Failure, std::move(e)); });
    if (auto s = reader->start(); !s) return s;
  }
  SizeWatch size_watch(state, size_fd, size);
  SignalSubscription signals;
  if (opts.handle_signals) {
    signals = SignalHub::instance().subscribe([state](Signal s) {
      if (s == Signal::Interrupt) {
        state->request_end(EndKind::Interrupt);
      } else {
        state->push(QuitMsg{});
      }
    });
  }
  DoneRegistration ctx_done = opts.context.on_done([state] { state->request_end(EndKind::Context); });

  auto teardown = [&](std::optional<std::string> final_frame) {
    st.close();
    ctx_done.reset();
    signals.reset();
    size_watch.stop();
    if (reader) reader->stop();
    timers.stop();
    if (renderer) renderer->stop(std::move(final_frame));
    term->restore();
  };

  Status result;
  bool quit = false;
  try {
    if (size && renderer) renderer->set_size(*size);
    executor.exec(model.init());
    if (size) st.push(WindowSizeMsg{size->width, size->height});
    if (renderer) {
      renderer->set_frame(model.view());
      renderer->start();
    }
    // Views are made at most once a frame: the first update after a quiet
    // spell is drawn at once, updates in a stream are drawn together at the
    // end of the frame they fall in.
    auto last_view = std::chrono::steady_clock::now();
    bool view_pending = false;
    auto draw = [&] {
      renderer->set_frame(model.view());
      last_view = std::chrono::steady_clock::now();
      view_pending = false;
    };
    for (;;) {
      ProgramState::Entry e;
      bool have = false;
      {
        std::unique_lock lk(st.mu);
        auto ready = [&] { return st.end != EndKind::None || !st.queue.empty(); };
        if (view_pending) {
          st.loop_cv.wait_until(lk, last_view + interval, ready);
        } else {
          st.loop_cv.wait(lk, ready);
        }
        if (st.end != EndKind::None) break;
        if (!st.queue.empty()) {
          e = std::move(st.queue.front());
          st.queue.pop_front();
          have = true;
          if (e.ticket != 0) {
            st.taken = e.ticket;
            st.taken_cv.notify_all();
          }
        }
      }
      if (!have) {
        draw();  // the frame's time is up
        continue;
      }
      if (msg_is<QuitMsg>(e.msg)) {
        quit = true;
        break;
      }
      if (auto* ws = msg_as<WindowSizeMsg>(e.msg); ws && renderer) {
        renderer->set_size(TerminalSize{ws->width, ws->height});
      }
      executor.exec(model.update(e.msg));
      if (renderer) {
        view_pending = true;
        if (std::chrono::steady_clock::now() - last_view >= interval) draw();
      }
    }
    if (!quit) {
      std::lock_guard lk(st.mu);
      switch (st.end) {
        case EndKind::Interrupt:
          result = fail(Error(kInterrupted));
          break;
        case EndKind::Context:
          result = fail(opts.context.err().value_or(Error(kCanceled)));
          break;
        case EndKind::Failure:
          result = fail(st.failure.value_or(Error("ui: program failed")));
          break;
        case EndKind::None:
          break;
      }
    }
    std::optional<std::string> final_frame;
    if (quit && renderer) final_frame = model.view();
    teardown(std::move(final_frame));
  } catch (const std::exception& e) {
    teardown(std::nullopt);
    result = fail(panic_error(e.what()));
  } catch (...) {
    teardown(std::nullopt);
    result = fail(panic_error("unknown exception"));
  }
  return result;
}

}  // namespace

void Sender::send(Msg msg) const {
  if (state_) state_->send(std::move(msg));
}

void Sender::quit() const {
  if (state_) state_->push(QuitMsg{});
}

bool Sender::ended() const {
  if (!state_) return true;
  std::lock_guard lk(state_->mu);
  return state_->phase == detail::ProgramState::Phase::Ended;
}

Program::Program(std::unique_ptr<detail::ModelBase> model, ProgramOptions opts)
    : model_(std::move(model)), opts_(std::move(opts)), state_(std::make_shared<detail::ProgramState>()) {}

Program::~Program() {
  // A program that never ran must not keep senders waiting.
  state_->close();
}

Status Program::run() {
  {
    std::lock_guard lk(state_->mu);
    if (state_->phase != detail::ProgramState::Phase::Idle) return failf("ui: program already ran");
    state_->phase = detail::ProgramState::Phase::Running;
    state_->loop_thread = std::this_thread::get_id();
  }
  auto [cmd_ctx, cancel_cmds] = with_cancel(opts_.context);
  Status result = run_loop(*model_, opts_, state_, cmd_ctx);
  cancel_cmds();
  return result;
}

void Program::send(Msg msg) const { state_->send(std::move(msg)); }
void Program::quit() const { state_->push(QuitMsg{}); }
Sender Program::sender() const { return Sender(state_); }

}  // namespace brelvox::ui
