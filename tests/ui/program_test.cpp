#include "ui/program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "base/signal_hub.h"
#include "ui/pty_terminal.h"
#include "ui/terminal.h"

namespace brelvox::ui {
namespace {

using namespace std::chrono_literals;
using testing::PtyTerminal;

struct Trigger {
  std::string key;  // the key that triggers the action
  enum Action { Quit, Throw } action = Quit;
};

// Shows the keys it received and the latest window size; quits on ctrl+c.
struct EchoModel {
  std::vector<std::string> keys;
  std::vector<std::string> notes;
  int width = 0, height = 0;
  int size_msgs = 0;
  std::string throw_on;

  Cmd init() { return nullptr; }
  Cmd update(const Msg& m) {
    if (auto* k = msg_as<KeyMsg>(m)) {
      keys.push_back(k->str());
      if (!throw_on.empty() && k->str() == throw_on) throw std::runtime_error("model broke");
      if (k->str() == "ctrl+c") return quit();
    } else if (auto* ws = msg_as<WindowSizeMsg>(m)) {
      width = ws->width;
      height = ws->height;
      ++size_msgs;
    } else if (auto* s = msg_as<std::string>(m)) {
      notes.push_back(*s);
    }
    return nullptr;
  }
  std::string view() const {
    std::string out = "keys:";
    for (const auto& k : keys) out += " " + k;
    out += "\nsize: " + std::to_string(width) + "x" + std::to_string(height) + "\n";
    for (const auto& n : notes) out += "note " + n + "\n";
    return out;
  }
};

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

ProgramOptions pty_options(const PtyTerminal& pty, bool alt = false) {
  ProgramOptions o;
  o.input_fd = pty.slave();
  o.output_fd = pty.slave();
  o.alt_screen = alt;
  return o;
}

TEST(Program, KeysPasteAndSizeReachTheModelAndTheScreen) {
  PtyTerminal pty(24, 80);
  Program p(EchoModel{}, pty_options(pty));
  auto done = std::async(std::launch::async, [&] { return p.run(); });
  ASSERT_TRUE(pty.wait_for_text("size: 80x24"));
  // Raw mode: nothing is echoed and keys arrive one by one.
  EXPECT_EQ(pty.settings().c_lflag & (ECHO | ICANON | ISIG), 0u);
  pty.type("ab\x1b[A");
  ASSERT_TRUE(pty.wait_for_text("keys: a b up"));
  pty.type("\x1b");
  ASSERT_TRUE(pty.wait_for_text("keys: a b up esc"));
  pty.type("\x1b[200~q and more\x1b[201~é ");
  ASSERT_TRUE(pty.wait_for_text("keys: a b up esc [q and more] é space"));
  pty.resize(30, 100);
  ASSERT_TRUE(pty.wait_for_text("size: 100x30"));
  pty.type("\x03");
  ASSERT_TRUE(done.get().has_value());
  auto* m = p.model<EchoModel>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->keys.back(), "ctrl+c");
  EXPECT_EQ(m->size_msgs, 2);
  // The final frame stays on the normal screen.
  EXPECT_TRUE(pty.wait_for_text("keys: a b up esc [q and more] é space ctrl+c"));
}

// Every way out restores the terminal: raw mode, cursor, alternate screen,
// bracketed paste.
TEST(Program, EveryEndRestoresTheTerminal) {
  struct Case {
    std::string name;
    std::function<void(PtyTerminal&, CancelFunc&)> end;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"quit key", [](PtyTerminal& t, CancelFunc&) { t.type("\x03"); }, ""},
      {"sigint", [](PtyTerminal&, CancelFunc&) { SignalHub::instance().deliver(Signal::Interrupt); },
       "program was interrupted"},
      {"sigterm", [](PtyTerminal&, CancelFunc&) { SignalHub::instance().deliver(Signal::Terminate); }, ""},
      {"context", [](PtyTerminal&, CancelFunc& cancel) { cancel(); }, "context canceled"},
      {"exception", [](PtyTerminal& t, CancelFunc&) { t.type("!"); }, "program experienced a panic: model broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyTerminal pty(24, 80);
    termios before = pty.settings();
    auto [ctx, cancel] = with_cancel(Context::background());
    auto opts = pty_options(pty, true);
    opts.context = ctx;
    EchoModel model;
    model.throw_on = "!";
    Program p(model, opts);
    auto done = std::async(std::launch::async, [&] { return p.run(); });
    ASSERT_TRUE(pty.wait_for_text("size: 80x24"));
    pty.with_screen([](const testing::VtermScreen& s) {
      EXPECT_TRUE(s.alt_screen());
      EXPECT_FALSE(s.cursor_visible());
    });
    EXPECT_FALSE(same_modes(before, pty.settings()));
    c.end(pty, cancel);
    auto st = done.get();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_TRUE(same_modes(before, pty.settings()));
    ASSERT_TRUE(pty.wait_for([](const testing::VtermScreen& s) { return !s.alt_screen() && s.cursor_visible(); }));
    auto out = pty.output();
    EXPECT_NE(out.find("\x1b[?2004h"), std::string::npos);
    EXPECT_NE(out.find("\x1b[?2004l"), std::string::npos);
  }
}

TEST(Program, AFatalSignalRestoresTheTerminal) {
  // A child process takes the terminal over and dies of the signal; the
  // terminal it leaves behind is the one it found.
  for (const int sig : {SIGABRT, SIGSEGV}) {
    SCOPED_TRACE(sig);
    PtyTerminal pty(24, 80);
    const termios before = pty.settings();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto session = TerminalSession::open(pty.slave(), pty.slave(), {.alt_screen = true});
      if (!session) ::_exit(3);
      ::raise(sig);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The sanitizer may catch a segmentation fault itself after the restore.
    EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4)) << status;
    if (sig == SIGABRT) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    }
    EXPECT_TRUE(same_modes(before, pty.settings()));
    // The screen before any output already passes the screen check, so wait
    // for the restore itself to arrive first.
    EXPECT_TRUE(pty.wait_for_output("\x1b[?1049l"));
    pty.with_screen([](const testing::VtermScreen& s) {
      EXPECT_FALSE(s.alt_screen());
      EXPECT_TRUE(s.cursor_visible());
    });
  }
}

TEST(Program, ErrorsCarryTheirIdentity) {
  {
    auto [ctx, cancel] = with_timeout(Context::background(), 20ms);
    Program p(EchoModel{}, ProgramOptions{.input_fd = -1, .output_fd = -1, .context = ctx});
    auto st = p.run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), kDeadlineExceeded));
  }
}

// A model driven only by messages from other threads and by its commands.
struct CounterModel {
  int count = 0;
  std::vector<std::string> events;
  std::shared_ptr<std::atomic<int>> seen = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::latch> gate;  // update of "block" waits on it

  Cmd init() {
    return batch(Cmd([] { return std::string("from worker"); }),
                 tick(5ms, [](TimePoint) { return std::string("from timer"); }));
  }
  Cmd update(const Msg& m) {
    if (auto* n = msg_as<int>(m)) {
      count += *n;
      seen->store(count);
    } else if (auto* s = msg_as<std::string>(m)) {
      events.push_back(*s);
      if (*s == "block" && gate) gate->wait();
      if (*s == "stop") return quit();
    }
    // Done once everything of the first test has arrived.
    if (count >= 1000 && events.size() >= 2) return quit();
    return nullptr;
  }
  std::string view() const { return std::to_string(count); }
};

TEST(Program, SendDeliversInOrderAndReturnsAtOnceAfterTheEnd) {
  Program p(CounterModel{}, ProgramOptions{.input_fd = -1, .output_fd = -1});
  auto sender = p.sender();
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i) sender.send(1);
  });
  auto st = p.run();
  poster.join();
  ASSERT_TRUE(st.has_value());
  const auto* m = p.model<CounterModel>();
  EXPECT_EQ(m->count, 1000);
  auto events = m->events;
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"from timer", "from worker"}));
  // After the end, send returns at once and changes nothing.
  auto start = std::chrono::steady_clock::now();
  sender.send(5);
  p.send(5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(sender.ended());
  EXPECT_EQ(p.model<CounterModel>()->count, 1000);
  EXPECT_EQ(p.model<EchoModel>(), nullptr);
}

TEST(Program, SendWaitsUntilTheLoopTakesTheMessage) {
  CounterModel model;
  model.gate = std::make_shared<std::latch>(1);
  Program p(model, ProgramOptions{.input_fd = -1, .output_fd = -1});
  std::thread loop([&] { ASSERT_TRUE(p.run().has_value()); });
  p.send(std::string("block"));  // taken, then update waits on the gate
  std::atomic<bool> returned{false};
  std::thread poster([&] {
    p.send(7);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());  // the loop is busy and has not taken it
  model.gate->count_down();
  poster.join();
  EXPECT_TRUE(returned.load());
  p.send(std::string("stop"));
  loop.join();
  EXPECT_EQ(p.model<CounterModel>()->count, 7);
}

TEST(Program, SendBlockedWhenTheProgramEndsIsReleased) {
  CounterModel model;
  model.gate = std::make_shared<std::latch>(1);
  auto [ctx, cancel] = with_cancel(Context::background());
  Program p(model, ProgramOptions{.input_fd = -1, .output_fd = -1, .context = ctx});
  std::thread loop([&] { (void)p.run(); });
  p.send(std::string("block"));
  std::thread poster([&] { p.send(1); });  // waits behind the busy loop
  std::this_thread::sleep_for(20ms);
  cancel();
  model.gate->count_down();
  poster.join();  // must return once the program has ended
  loop.join();
  EXPECT_EQ(p.model<CounterModel>()->count, 0);
}

TEST(Program, LateCommandResultsAreDroppedAndTheNextProgramGetsTheKeys) {
  PtyTerminal pty(24, 80);
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  struct SlowModel {
    std::shared_ptr<std::latch> release;
    std::shared_ptr<std::atomic<bool>> finished;
    Cmd init() {
      return Cmd([r = release, f = finished](const Context& ctx) {
        r->wait();
        f->store(true);
        return std::string(ctx.done() ? "late, cancelled" : "late");
      });
    }
    Cmd update(const Msg& m) {
      if (auto* k = msg_as<KeyMsg>(m); k && k->str() == "q") return quit();
      return nullptr;
    }
    std::string view() const { return "slow program\n"; }
  };
  {
    Program first(SlowModel{release, finished}, pty_options(pty));
    auto done = std::async(std::launch::async, [&] { return first.run(); });
    ASSERT_TRUE(pty.wait_for_text("slow program"));
    pty.type("q");
    ASSERT_TRUE(done.get().has_value());
  }
  release->count_down();
  // Typed between the two programs: nobody may read it but the next program.
  pty.type("x");
  std::this_thread::sleep_for(20ms);
  Program second(EchoModel{}, pty_options(pty));
  auto done = std::async(std::launch::async, [&] { return second.run(); });
  ASSERT_TRUE(pty.wait_for_text("keys: x"));
  pty.type("\x03");
  ASSERT_TRUE(done.get().has_value());
  for (int i = 0; i < 200 && !finished->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(second.model<EchoModel>()->notes.empty());
}

TEST(Program, ExceptionFromACommandEndsTheProgram) {
  struct Model {
    Cmd init() {
      return Cmd([]() -> Msg { throw std::runtime_error("command broke"); });
    }
    Cmd update(const Msg&) { return nullptr; }
    std::string view() const { return ""; }
  };
  Program p(Model{}, ProgramOptions{.input_fd = -1, .output_fd = -1});
  auto st = p.run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kProgramPanic));
  EXPECT_EQ(st.error().text(), "program experienced a panic: command broke");
}

TEST(Program, RunsOnce) {
  Program p(CounterModel{}, ProgramOptions{.input_fd = -1, .output_fd = -1});
  p.quit();
  EXPECT_TRUE(p.run().has_value());
  EXPECT_FALSE(p.run().has_value());
}

TEST(Commands, BatchTickAndRunAll) {
  EXPECT_FALSE(batch(Cmd{}, nullptr));
  Cmd one([] { return 1; });
  EXPECT_EQ(batch(one, Cmd{}).kind(), Cmd::Kind::Func);
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(42));
  Cmd b = batch(one, tick(1s, [](TimePoint t) { return t; }), quit());
  EXPECT_EQ(b.kind(), Cmd::Kind::Batch);
  auto msgs = run_all(b, t0);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(*msg_as<int>(msgs[0]), 1);
  EXPECT_EQ(*msg_as<TimePoint>(msgs[1]), t0);
  EXPECT_TRUE(msg_is<QuitMsg>(msgs[2]));
}

}  // namespace
}  // namespace brelvox::ui
