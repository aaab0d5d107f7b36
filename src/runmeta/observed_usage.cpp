#include "runmeta/observed_usage.h"

#include "base/quote.h"
#include "runmeta/identifier.h"
#include "base/json_fields.h"

namespace brelvox::runmeta {

using json::read_fields;
using json::RecordOf;
using json::write_fields;
using json::kOmitEmpty;

namespace {

bool known_evidence(std::string_view e) {
  return e == EvidenceComplete || e == EvidencePartial || e == EvidenceMissing;
}

}  // namespace

TokenUsageEvidence TokenUsage::EffectiveEvidence() const {
  if (known_evidence(evidence)) return evidence;
  if (!evidence.empty()) return TokenUsageEvidence(EvidenceMissing);
  if (input > 0 && output > 0) return TokenUsageEvidence(EvidenceComplete);
  if (input > 0 || output > 0) return TokenUsageEvidence(EvidencePartial);
  return TokenUsageEvidence(EvidenceMissing);
}

Status validateNonNegative(std::string_view name, std::int64_t value) {
  if (value < 0) return failf("{}: must be non-negative", name);
  return {};
}

Status validateInvocationCounts(std::string_view name, const std::vector<InvocationCount>& values) {
  if (values.size() > maxInvocationCounts) return failf("{}: too many values: {}", name, values.size());
  const std::string name_field = std::string(name) + ".name";
  const std::string version_field = std::string(name) + ".version";
  const std::string count_field = std::string(name) + ".count";
  for (const auto& c : values) {
    if (auto v = normalizeIdentifier(name_field, c.name, false); !v) return fail(v.error());
    if (auto v = normalizeIdentifier(version_field, c.version, true); !v) return fail(v.error());
    BRELVOX_TRY(validateNonNegative(count_field, c.count));
  }
  return {};
}

Status ValidateObserved(const ObservedUsage& in) {
  const std::pair<const char*, std::int64_t> counters[] = {
      {"tokens.input", in.tokens.input},
      {"tokens.cached_input", in.tokens.cached_input},
      {"tokens.output", in.tokens.output},
      {"tokens.reasoning", in.tokens.reasoning},
      {"sessions", in.sessions},
      {"reconnects", in.reconnects},
      {"wall_clock_ms", in.wall_clock_ms},
      {"active_ms", in.active_ms},
  };
  for (const auto& [name, value] : counters) BRELVOX_TRY(validateNonNegative(name, value));
  if (!in.tokens.evidence.empty() && !known_evidence(in.tokens.evidence)) {
    return failf("tokens.evidence: invalid value {}", quote(in.tokens.evidence));
  }
  if (auto v = normalizeIdentifier("effective_effort", in.effective_effort, true); !v) return fail(v.error());
  if (in.models.size() > maxCapabilities) return failf("models: too many values: {}", in.models.size());
  if (auto v = normalizeIdentifier("primary_model", in.primary_model, true); !v) return fail(v.error());
  for (const auto& m : in.models) {
    if (auto v = normalizeIdentifier("models", m, false); !v) return fail(v.error());
  }
  BRELVOX_TRY(validateInvocationCounts("tool_calls", in.tool_calls));
  BRELVOX_TRY(validateInvocationCounts("skill_calls", in.skill_calls));
  BRELVOX_TRY(validateInvocationCounts("mcp_calls", in.mcp_calls));
  return {};
}

// ---- JSON ----
// The members of each record, in key order; the flag marks those left out
// when empty.

void fields(auto& io, RecordOf<InvocationCount> auto& c) {
  io("name", c.name);
  io("version", c.version);
  io("count", c.count);
}

void fields(auto& io, RecordOf<ObservedUsage> auto& o) {
  io("models", o.models, kOmitEmpty);
  io("primary_model", o.primary_model);
  io("effective_effort", o.effective_effort);
  io("tokens", o.tokens);
  io("tool_calls", o.tool_calls, kOmitEmpty);
  io("skill_calls", o.skill_calls, kOmitEmpty);
  io("mcp_calls", o.mcp_calls, kOmitEmpty);
  io("sessions", o.sessions);
  io("reconnects", o.reconnects);
  io("wall_clock_ms", o.wall_clock_ms);
  io("active_ms", o.active_ms);
}

BRELVOX_JSON_FIELDS_DEFINE(TokenUsage)
BRELVOX_JSON_FIELDS_DEFINE(InvocationCount)
BRELVOX_JSON_FIELDS_DEFINE(ObservedUsage)

void WriteTokenUsage(json::Writer& w, const TokenUsage& t) { write_fields(w, t); }

Result<TokenUsage> ReadTokenUsage(const json::Value& v, const std::string& path, json::Mode mode) {
  return read_fields<TokenUsage>(v, path, mode);
}

void WriteInvocationCount(json::Writer& w, const InvocationCount& c) { write_fields(w, c); }

Result<InvocationCount> ReadInvocationCount(const json::Value& v, const std::string& path, json::Mode mode) {
  return read_fields<InvocationCount>(v, path, mode);
}

void WriteObservedUsage(json::Writer& w, const ObservedUsage& o) { write_fields(w, o); }

Result<ObservedUsage> ReadObservedUsage(const json::Value& v, const std::string& path, json::Mode mode) {
  return read_fields<ObservedUsage>(v, path, mode);
}

}  // namespace brelvox::runmeta
