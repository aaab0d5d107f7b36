#include "client/collected_wait.h"

namespace brelvox::client {

void forwardWave(const Orchestrator::RunState& s, const protocol::WaveInfoMsg& w, std::string_view logMsg) {
  runnerLog().info(logMsg, {{"wave", w.current}, {"total", w.total}, {"status", w.status}, {"task_path", w.task_path}});
  s.ring("wave_status");
  s.report(convertWave(w));
}

bool forwardCollectedStatus(const Orchestrator::RunState& s, const protocol::MatchStatusMsg& st,
                            std::string_view waveLogMsg) {
  if (st.status_type == "eval_status") {
    s.ring("eval_status:" + st.value);
    s.report(progress::EvalStatusUpdate{.Status = st.value});
    return true;
  }
  if (st.status_type == "wave_status" && st.wave) {
    forwardWave(s, *st.wave, waveLogMsg);
    return true;
  }
  return false;
}

std::optional<Status> handleCollectedCommand(const Orchestrator::RunState& s, const std::string& action,
                                             const std::string& srcDir, std::string_view recollectLogMsg,
                                             std::string_view removedLogMsg) {
  auto& log = runnerLog();
  if (action == "collect_results") {
    log.info(recollectLogMsg, {{"dir", srcDir}});
    s.ring("collect_results");
    s.report(progress::Collecting{});
    if (auto st = collectAndSubmit(s, srcDir); !st) {
      log.error("recollect submission error", {{"error", st.error()}});
      s.reportFailure(st.error(), RunPhase::Collecting);
      return st;
    }
    log.info("recollect submission sent");
    s.report(progress::MatchCollected{});
  } else if (auto r = removalOf(action); r != Removal::None) {
    log.info(removedLogMsg, {{"action", action}});
    s.ring(action);
    reportRemoval(s, r);
    return Status{};
  }
  return std::nullopt;
}

}  // namespace brelvox::client
