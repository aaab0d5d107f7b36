#include "runmeta/observed_usage.h"

#include "base/quote.h"
#include "runmeta/identifier.h"
#include "runmeta/json_fields.h"

namespace brelvox::runmeta {

using detail::read_list;
using detail::read_record;
using detail::write_int;
using detail::write_list;
using detail::write_text;
using detail::write_texts;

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
    RUNMETA_TRY(validateNonNegative(count_field, c.count));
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
  for (const auto& [name, value] : counters) RUNMETA_TRY(validateNonNegative(name, value));
  if (!in.tokens.evidence.empty() && !known_evidence(in.tokens.evidence)) {
    return failf("tokens.evidence: invalid value {}", quote(in.tokens.evidence));
  }
  if (auto v = normalizeIdentifier("effective_effort", in.effective_effort, true); !v) return fail(v.error());
  if (in.models.size() > maxCapabilities) return failf("models: too many values: {}", in.models.size());
  if (auto v = normalizeIdentifier("primary_model", in.primary_model, true); !v) return fail(v.error());
  for (const auto& m : in.models) {
    if (auto v = normalizeIdentifier("models", m, false); !v) return fail(v.error());
  }
  RUNMETA_TRY(validateInvocationCounts("tool_calls", in.tool_calls));
  RUNMETA_TRY(validateInvocationCounts("skill_calls", in.skill_calls));
  RUNMETA_TRY(validateInvocationCounts("mcp_calls", in.mcp_calls));
  return {};
}

// ---- JSON ----

void WriteTokenUsage(json::Writer& w, const TokenUsage& t) {
  w.begin_object();
  write_int(w, "input", t.input);
  write_int(w, "cached_input", t.cached_input);
  write_int(w, "output", t.output);
  write_int(w, "reasoning", t.reasoning);
  write_text(w, "evidence", t.evidence, true);
  w.end_object();
}

void WriteInvocationCount(json::Writer& w, const InvocationCount& c) {
  w.begin_object();
  write_text(w, "name", c.name);
  write_text(w, "version", c.version);
  write_int(w, "count", c.count);
  w.end_object();
}

void WriteObservedUsage(json::Writer& w, const ObservedUsage& o) {
  w.begin_object();
  write_texts(w, "models", o.models, true);
  write_text(w, "primary_model", o.primary_model);
  write_text(w, "effective_effort", o.effective_effort);
  w.key("tokens");
  WriteTokenUsage(w, o.tokens);
  write_list(w, "tool_calls", o.tool_calls, true, WriteInvocationCount);
  write_list(w, "skill_calls", o.skill_calls, true, WriteInvocationCount);
  write_list(w, "mcp_calls", o.mcp_calls, true, WriteInvocationCount);
  write_int(w, "sessions", o.sessions);
  write_int(w, "reconnects", o.reconnects);
  write_int(w, "wall_clock_ms", o.wall_clock_ms);
  write_int(w, "active_ms", o.active_ms);
  w.end_object();
}

Result<TokenUsage> ReadTokenUsage(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  TokenUsage t;
  RUNMETA_TRY(r->get("input", t.input));
  RUNMETA_TRY(r->get("cached_input", t.cached_input));
  RUNMETA_TRY(r->get("output", t.output));
  RUNMETA_TRY(r->get("reasoning", t.reasoning));
  RUNMETA_TRY(r->get("evidence", t.evidence));
  RUNMETA_TRY(r->finish());
  return t;
}

Result<InvocationCount> ReadInvocationCount(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  InvocationCount c;
  RUNMETA_TRY(r->get("name", c.name));
  RUNMETA_TRY(r->get("version", c.version));
  RUNMETA_TRY(r->get("count", c.count));
  RUNMETA_TRY(r->finish());
  return c;
}

Result<ObservedUsage> ReadObservedUsage(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  ObservedUsage o;
  RUNMETA_TRY(r->get("models", o.models));
  RUNMETA_TRY(r->get("primary_model", o.primary_model));
  RUNMETA_TRY(r->get("effective_effort", o.effective_effort));
  RUNMETA_TRY(read_record(*r, "tokens", o.tokens, mode, ReadTokenUsage));
  RUNMETA_TRY(read_list(*r, "tool_calls", o.tool_calls, mode, ReadInvocationCount));
  RUNMETA_TRY(read_list(*r, "skill_calls", o.skill_calls, mode, ReadInvocationCount));
  RUNMETA_TRY(read_list(*r, "mcp_calls", o.mcp_calls, mode, ReadInvocationCount));
  RUNMETA_TRY(r->get("sessions", o.sessions));
  RUNMETA_TRY(r->get("reconnects", o.reconnects));
  RUNMETA_TRY(r->get("wall_clock_ms", o.wall_clock_ms));
  RUNMETA_TRY(r->get("active_ms", o.active_ms));
  RUNMETA_TRY(r->finish());
  return o;
}

}  // namespace brelvox::runmeta
