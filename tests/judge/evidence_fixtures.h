#pragma once
// Grounded evidence items for the stages after grounding, valid unless a
// test breaks them.

#include <cstdint>
#include <string>

#include "judge/grounding.h"

namespace brelvox::judge::testing {

struct EvidenceOptions {
  std::string kind = "issue";
  std::string category = "structure";
  std::string severity = "major";  // cleared for a strength
  std::string confidence = "high";
  std::string path = "src/a.go";
  std::int64_t line = 3;
  std::string reason = "the handler mixes parsing and storage";
  std::string symbol = "";
};

inline groundedReviewEvidence Evidence(std::string id, EvidenceOptions o = {}) {
  groundedReviewLocation loc{.Location = {o.path, o.line, o.line}, .Quote = "x := parse(r)", .Context = "\tx := parse(r)\n"};
  return groundedReviewEvidence{.ID = std::move(id),
                                .Kind = o.kind,
                                .Category = o.category,
                                .Severity = o.kind == "strength" ? "" : o.severity,
                                .Locations = {loc},
                                .Symbol = o.symbol,
                                .Reason = o.reason,
                                .Confidence = o.confidence};
}

inline groundedReviewEvidence Strength(std::string id, std::string category, EvidenceOptions o = {}) {
  o.kind = "strength";
  o.category = std::move(category);
  return Evidence(std::move(id), o);
}

// "ok" or the error's text.
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

}  // namespace brelvox::judge::testing
