#pragma once
// The counters and the capture verdict of an observation run as its owner
// sees them: the pending queue's figures, the server's last session
// information and status, and the local proxy session's statistics, put
// together by one rule.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "challenge/pending_event_queue.h"
#include "client/proxy_event_session.h"
#include "protocol/message.h"

namespace brelvox::client {

// Written as JSON (where an owner does) under these field names.
struct ChallengeProxySnapshot {
  std::string SessionID;
  bool Connected = false;
  std::int64_t ConnectionCount = 0;
  std::int64_t ReconnectCount = 0;
  std::int64_t EventsHandled = 0;
  int PendingEvents = 0;
  std::int64_t AcknowledgedEvents = 0;
  std::int64_t DroppedEvents = 0;  // by the local proxy and by the full queue
  std::string CaptureCompleteness;
  std::string QualificationStatus;
  bool Qualifies = false;
  bool Partial = false;
  std::string ReasonCode;
  // The connection manager has ended for good (a session that is no longer
  // open, or a refused session information): no reconnect will follow, so
  // events only wait in the queue. Its error, safe for a terminal.
  bool ConnectionEnded = false;
  std::string ConnectionError;
  friend bool operator==(const ChallengeProxySnapshot&, const ChallengeProxySnapshot&) = default;
};

// What a run holds at one moment, copied under its locks.
struct ChallengeProxyState {
  std::string SessionID;
  bool Connected = false;
  protocol::ChallengeSessionInfoMsg SessionInfo;      // the last accepted
  protocol::ChallengeSessionStatusMsg SessionStatus;  // the last accepted
  std::string QualificationStatus;
  bool Qualifies = false;
  ProxyEventSessionStats ProxyStats;
  std::int64_t EventsCaptured = 0;
  bool ConnectionEnded = false;
  std::string ConnectionError;
};

// The first non-empty reason, through boundedReasonCode; "" when none.
std::string firstChallengeProxyReason(std::initializer_list<std::string_view> reasons);

// "partial" when the queue's capture is; otherwise the last session
// status's completeness, else the last session information's.
ChallengeProxySnapshot challengeProxySnapshot(const challenge::PendingEventStats& queue,
                                              const ChallengeProxyState& state);

}  // namespace brelvox::client
