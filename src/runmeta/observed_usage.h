#pragma once
// What a server observed of a run, and the token usage record (also part of
// review results).
//
// JSON: keys in declaration order; `models`, the three invocation lists and a
// token usage's `evidence` are left out when empty, every other key is always
// written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace brelvox::runmeta {

// "complete", "partial" or "missing".
using TokenUsageEvidence = std::string;
inline constexpr std::string_view EvidenceComplete = "complete";
inline constexpr std::string_view EvidencePartial = "partial";
inline constexpr std::string_view EvidenceMissing = "missing";

struct TokenUsage {
  std::int64_t input = 0;
  std::int64_t cached_input = 0;
  std::int64_t output = 0;
  std::int64_t reasoning = 0;
  TokenUsageEvidence evidence;

  // The stored evidence when it is one of the three values, "missing" for
  // any other text; when none is stored: "complete" with both input and
  // output counted, "partial" with one of them, else "missing".
  TokenUsageEvidence EffectiveEvidence() const;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Its members in key order, for the field tables of records that hold one.
void fields(auto& io, json::RecordOf<TokenUsage> auto& t) {
  io("input", t.input);
  io("cached_input", t.cached_input);
  io("output", t.output);
  io("reasoning", t.reasoning);
  io("evidence", t.evidence, json::kOmitEmpty);
}

struct InvocationCount {
  std::string name;
  std::string version;
  std::int64_t count = 0;
  friend bool operator==(const InvocationCount&, const InvocationCount&) = default;
};

struct ObservedUsage {
  std::vector<std::string> models;
  std::string primary_model;
  std::string effective_effort;
  TokenUsage tokens;
  std::vector<InvocationCount> tool_calls;
  std::vector<InvocationCount> skill_calls;
  std::vector<InvocationCount> mcp_calls;
  std::int64_t sessions = 0;
  std::int64_t reconnects = 0;
  std::int64_t wall_clock_ms = 0;
  std::int64_t active_ms = 0;
  friend bool operator==(const ObservedUsage&, const ObservedUsage&) = default;
};

// Checks the record, changing nothing; the first broken rule is the error
// (field names as in JSON: "tokens.input: must be non-negative").
Status ValidateObserved(const ObservedUsage& in);

// Internal steps, exposed for their tests.
Status validateNonNegative(std::string_view name, std::int64_t value);
Status validateInvocationCounts(std::string_view name, const std::vector<InvocationCount>& values);

void WriteTokenUsage(json::Writer& w, const TokenUsage& t);
Result<TokenUsage> ReadTokenUsage(const json::Value& v, const std::string& path, json::Mode mode = json::Mode::Lenient);
void WriteInvocationCount(json::Writer& w, const InvocationCount& c);
Result<InvocationCount> ReadInvocationCount(const json::Value& v, const std::string& path,
                                            json::Mode mode = json::Mode::Lenient);
void WriteObservedUsage(json::Writer& w, const ObservedUsage& o);
Result<ObservedUsage> ReadObservedUsage(const json::Value& v, const std::string& path,
                                        json::Mode mode = json::Mode::Lenient);

// Field tables, so that other packages can nest these records.
BRELVOX_JSON_FIELDS_DECLARE(TokenUsage);
BRELVOX_JSON_FIELDS_DECLARE(InvocationCount);
BRELVOX_JSON_FIELDS_DECLARE(ObservedUsage);

}  // namespace brelvox::runmeta
