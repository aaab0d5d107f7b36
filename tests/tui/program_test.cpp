// The model under the real program loop, with messages posted from another
// thread the way the session runner posts them, and the window title
// written to a named pipe that stands in for the terminal.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "recording_config.h"
#include "ui/program.h"

namespace brelvox::tui {
namespace {

static_assert(ui::ProgramModel<Model>);

TEST(ModelProgram, RunnerMessagesFromAnotherThread) {
  auto rec = std::make_shared<Recorder>();
  ModelConfig cfg = recording_config(rec);
  cfg.HasToken = true;
  cfg.Username = "alice";
  cfg.MasterURL = "ws://srv/ws/m1";
  ui::ProgramOptions opts;
  opts.input_fd = -1;
  opts.output_fd = -1;
  opts.handle_signals = false;
  ui::Program program(Model(cfg), opts);
  ui::Sender sender = program.sender();
  std::jthread runner([&] {
    // Run generation 1 is the one the interface gave the first start.
    sender.send(ConnectedMsg{"ws://srv/ws/m1", 1});
    sender.send(MatchInfoMsg{"m1", std::nullopt, 1});
    sender.send(FileReceivedMsg{"tasks/TASK.md", 10, 1});
    sender.send(ConnectedMsg{"ws://srv/ws/old", 7});  // another run: ignored
    sender.send(ui::key("ctrl+c"));
  });
  const Status st = program.run();
  runner.join();
  ASSERT_TRUE(st) << st.error().text();
  const Model* final_model = program.model<Model>();
  ASSERT_NE(final_model, nullptr);
  Model copy = *final_model;
  EXPECT_EQ(copy.phase(), PhaseReceivingFiles);
  EXPECT_EQ(copy.shared().masterURL, "ws://srv/ws/m1");
  EXPECT_EQ(copy.liveMatch().files(), (std::vector<std::string>{"tasks/TASK.md"}));
  ASSERT_EQ(rec->starts.size(), 1u);
  EXPECT_EQ(rec->starts[0].run, 1u);
}

TEST(ModelProgram, TitleFollowsTheRunningSession) {
  const auto dir = std::filesystem::temp_directory_path() / ("brelvox-model-title-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "tty").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto read_until = [&](std::string_view want) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char buf[256];
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return got;
  };

  auto rec = std::make_shared<Recorder>();
  ModelConfig cfg = recording_config(rec);
  cfg.HasToken = true;
  cfg.MasterURL = "ws://srv/ws/m1";
  cfg.TitleDevice = fifo;
  Model m(cfg);
  (void)m.init();
  m.update(TimerStartedMsg{rec->now.add(-std::chrono::seconds(61)), 1});
  SessionReadyMsg ready;
  ready.Run = 1;
  m.update(ready);
  ASSERT_TRUE(m.liveMatch().titleRunning());
  EXPECT_NE(read_until("brelvox | ⏱ 1:01 | API: 0 | Tokens: 0\x07").find("1:01"), std::string::npos);
  // However the program ends, the root command's Shutdown resets the title.
  m.Shutdown();
  EXPECT_FALSE(m.liveMatch().titleRunning());
  const std::string tail = read_until("\x1b]2;\x07");
  EXPECT_TRUE(tail.ends_with("\x1b]2;\x07"));
  ::close(reader);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brelvox::tui
