#include "client/challenge/observation_snapshot.h"

namespace brelvox::client {

std::string firstChallengeProxyReason(std::initializer_list<std::string_view> reasons) {
  for (std::string_view r : reasons) {
    if (!r.empty()) return challenge::boundedReasonCode(r);
  }
  return "";
}

ChallengeProxySnapshot challengeProxySnapshot(const challenge::PendingEventStats& queue,
                                              const ChallengeProxyState& state) {
  ChallengeProxySnapshot s;
  s.SessionID = state.SessionID;
  s.Connected = state.Connected;
  s.ConnectionCount = state.SessionInfo.connection_count;
  s.ReconnectCount = state.SessionInfo.reconnect_count;
  s.EventsHandled = state.EventsCaptured;
  s.PendingEvents = queue.Pending;
  s.AcknowledgedEvents = queue.Acknowledged;
  s.DroppedEvents = state.ProxyStats.DroppedEvents + queue.Dropped;
  if (queue.Partial) {
    s.CaptureCompleteness = "partial";
  } else if (!state.SessionStatus.capture_completeness.empty()) {
    s.CaptureCompleteness = state.SessionStatus.capture_completeness;
  } else {
    s.CaptureCompleteness = state.SessionInfo.capture_completeness;
  }
  s.QualificationStatus = state.QualificationStatus;
  s.Qualifies = state.Qualifies;
  s.Partial = queue.Partial || state.ProxyStats.Partial;
  s.ReasonCode = firstChallengeProxyReason({queue.ReasonCode, state.ProxyStats.ReasonCode});
  s.ConnectionEnded = state.ConnectionEnded;
  s.ConnectionError = state.ConnectionError;
  return s;
}

}  // namespace brelvox::client
