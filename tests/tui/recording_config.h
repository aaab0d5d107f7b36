#pragma once
// A configuration of the interface model that records every callback the
// model makes, and the timers in the commands it returns.

#include <memory>
#include <string>
#include <vector>

#include "tui/model.h"
#include "ui/command.h"
#include "ui/key.h"

namespace brelvox::tui {

// Every callback of the configuration, recorded.
struct Recorder {
  struct Start {
    std::string url, player;
    RunGeneration run;
  };
  struct Login {
    std::string server, user, password;
  };
  std::vector<Start> starts;
  int disconnects = 0;
  std::vector<std::string> actions;
  std::vector<Login> logins;
  int logouts = 0;
  std::vector<std::string> saved;
  std::vector<std::uint64_t> loads;
  std::vector<std::string> clipboard;
  bool clipboard_fails = false;
  Time now = Time::from_unix(1'800'000'000);
};

// A configuration whose callbacks write into `rec` (which must outlive the
// model). Title updates go to a device that does not exist.
inline ModelConfig recording_config(const std::shared_ptr<Recorder>& rec) {
  ModelConfig c;
  c.StartFunc = [rec](const std::string& u, const std::string& p, RunGeneration g) {
    rec->starts.push_back({u, p, g});
  };
  c.DisconnectFunc = [rec] { ++rec->disconnects; };
  c.SessionActionFunc = [rec](const client::SessionAction& a) { rec->actions.push_back(a); };
  c.LoginFunc = [rec](const std::string& s, const std::string& u, const std::string& p) -> ui::Cmd {
    rec->logins.push_back({s, u, p});
    return [] { return ui::Msg{}; };
  };
  c.LogoutFunc = [rec] { ++rec->logouts; };
  c.SaveMasterURL = [rec](const std::string& u) { rec->saved.push_back(u); };
  c.LoadMatchesFunc = [rec](std::uint64_t g) -> ui::Cmd {
    rec->loads.push_back(g);
    return [] { return ui::Msg{}; };
  };
  c.WriteClipboard = [rec](std::string_view t) -> Status {
    if (rec->clipboard_fails) return std::unexpected(Error("no clipboard"));
    rec->clipboard.emplace_back(t);
    return {};
  };
  c.Now = [rec] { return rec->now; };
  c.TitleDevice = "/nonexistent-dir/tty";
  c.LiveStats = std::make_shared<EventStats>();
  return c;
}

// Timer commands in a command tree, fired at `now`, with their delays.
struct Timer {
  std::chrono::nanoseconds delay;
  ui::Msg msg;
};
inline void collect_timers(const ui::Cmd& c, std::vector<Timer>& out) {
  if (!c) return;
  if (c.kind() == ui::Cmd::Kind::Batch) {
    for (const auto& ch : c.children()) collect_timers(ch, out);
  } else if (c.kind() == ui::Cmd::Kind::Tick) {
    out.push_back({c.delay(), c.fire(std::chrono::system_clock::now())});
  }
}
template <class T>
std::vector<Timer> timers_of(const ui::Cmd& c) {
  std::vector<Timer> all, out;
  collect_timers(c, all);
  for (auto& t : all) {
    if (ui::msg_is<T>(t.msg)) out.push_back(t);
  }
  return out;
}

inline bool is_quit(const ui::Cmd& c) { return c && c.kind() == ui::Cmd::Kind::Quit; }

}  // namespace brelvox::tui
