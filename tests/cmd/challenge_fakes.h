#pragma once
// Fakes for the challenge commands' replaceable steps: a started proxy whose
// snapshots follow a script, and an output file read back whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "cmd/client/challenge_dependencies.h"

namespace brelvox::cmd::testing {

// What a fake run did, kept after the lifecycle has dropped the run.
struct FakeRunState {
  std::mutex mu;
  // Snapshot() answers these in turn, the last one again and again.
  std::vector<client::ChallengeProxySnapshot> script;
  std::size_t reads = 0;
  // Runs after each read with the count so far (outside the lock).
  std::function<void(std::size_t)> onRead;
  int stops = 0;
  bool stopContextDone = false;  // was the stop's context already over?
  std::chrono::nanoseconds stopTimeLeft{0};  // what the stop's context had left
  client::ChallengeProxySnapshot finalSnapshot;
  Status stopResult;
  client::ChallengeProxyOptions started;
  int recentReads = 0;
};

inline client::ProxyEventSessionInfo fakeProxyInfo() {
  return {"127.0.0.1:41000", "/tmp/ca.pem", "/tmp/extra.pem", "/tmp/brelvox \"env\".bat"};
}

class FakeRun final : public challengeProxyRun {
 public:
  explicit FakeRun(std::shared_ptr<FakeRunState> state) : state_(std::move(state)) {}
  client::ProxyEventSessionInfo ProxyInfo() const override { return fakeProxyInfo(); }
  std::vector<client::ChallengeProxyEventSummary> RecentEvents() const override {
    std::lock_guard l(state_->mu);
    ++state_->recentReads;
    return {};
  }
  client::ChallengeProxySnapshot Snapshot() const override {
    client::ChallengeProxySnapshot s;
    std::size_t n = 0;
    std::function<void(std::size_t)> hook;
    {
      std::lock_guard l(state_->mu);
      const auto& script = state_->script;
      if (!script.empty()) s = script[std::min(state_->reads, script.size() - 1)];
      n = ++state_->reads;
      hook = state_->onRead;
    }
    if (hook) hook(n);
    return s;
  }
  std::pair<client::ChallengeProxySnapshot, Status> Stop(const Context& ctx) override {
    std::lock_guard l(state_->mu);
    ++state_->stops;
    state_->stopContextDone = ctx.done();
    if (auto d = ctx.deadline()) state_->stopTimeLeft = *d - Context::Clock::now();
    return {state_->finalSnapshot, state_->stopResult};
  }

 private:
  std::shared_ptr<FakeRunState> state_;
};

inline challengeProxyStarter fakeStarter(std::shared_ptr<FakeRunState> state, int* starts = nullptr) {
  return [state, starts](const Context&, const challenge::ChallengeClient&,
                         client::ChallengeProxyOptions opts) -> Result<std::unique_ptr<challengeProxyRun>> {
    if (starts) ++*starts;
    {
      std::lock_guard l(state->mu);
      state->started = opts;
    }
    return std::unique_ptr<challengeProxyRun>(std::make_unique<FakeRun>(state));
  };
}

// A snapshot told apart by its counters.
inline client::ChallengeProxySnapshot snap(std::int64_t events, std::int64_t acked = 0, bool connected = true) {
  client::ChallengeProxySnapshot s;
  s.SessionID = "ses-1";
  s.Connected = connected;
  s.ConnectionCount = 1;
  s.EventsHandled = events;
  s.AcknowledgedEvents = acked;
  s.PendingEvents = static_cast<int>(events - acked);
  s.CaptureCompleteness = "complete";
  s.QualificationStatus = "qualified";
  s.Qualifies = true;
  return s;
}

// An unlinked scratch file to write into and read back.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()) { EXPECT_NE(file_, nullptr); }
  ~CapturedOutput() {
    if (file_) std::fclose(file_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  int fd() const { return ::fileno(file_); }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd(), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace brelvox::cmd::testing
