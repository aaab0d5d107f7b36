#include "reviewcontract/model_response.h"

#include <set>
#include <utility>

#include "base/json_strict_scan.h"
#include "base/text.h"
#include "reviewcontract/result_validation.h"

namespace brelvox::reviewcontract {
namespace {

using Kind = ModelResponseFault::Kind;

Error with_kind(const Error& err, Kind kind, std::string path = {}) {
  return err.add_detail(ModelResponseFault{kind, std::move(path)});
}

Kind scan_kind(const Error& err) {
  const auto* f = err.as<json::StrictScanFault>();
  if (!f) return Kind::Syntax;
  switch (f->kind) {
    case json::StrictScanFault::Kind::EndOfInput: return Kind::EndOfInput;
    case json::StrictScanFault::Kind::DuplicateKey: return Kind::Duplicate;
    case json::StrictScanFault::Kind::Trailing: return Kind::Trailing;
    case json::StrictScanFault::Kind::Syntax: break;
  }
  return Kind::Syntax;
}

// The bytes of one answer read into the stage's record; no format rule is
// checked here.
template <class R>
Result<R> read_response(std::string_view raw) {
  if (raw.empty() || static_cast<std::int64_t>(raw.size()) > MaxReviewModelResponseBytes) {
    return fail(with_kind(Error("model response size is outside allowed bounds"), Kind::Size));
  }
  if (!valid_utf8(raw)) return fail(with_kind(Error("model response is not valid UTF-8"), Kind::UTF8));
  if (auto st = json::scan_strict(raw); !st) {
    return fail(with_kind(wrap(st.error(), "decode model response"), scan_kind(st.error())));
  }
  auto doc = json::parse(raw, static_cast<std::size_t>(MaxReviewModelResponseBytes));
  if (!doc) return fail(with_kind(wrap(doc.error(), "decode model response"), Kind::Syntax));
  auto rec = json::read_fields<R>(*doc, "", json::Mode::LastWins);
  if (!rec) {
    const auto* at = as<json::ReadFault>(rec.error());
    return fail(with_kind(wrap(rec.error(), "decode model response"), Kind::Type, at ? at->path : std::string()));
  }
  return rec;
}

Status validation(Status st) {
  if (!st) return fail(with_kind(st.error(), Kind::Validation));
  return {};
}

// A strength carries no severity; models often fill one in anyway.
void clear_strength_severity(std::vector<ModelEvidenceItem>& items) {
  for (auto& item : items) {
    if (item.kind == ReviewEvidenceStrength) item.severity.clear();
  }
}

Status validate_item(const ModelEvidenceItem& item) {
  BRELVOX_TRY(ValidateSafeIdentifier("id", item.id));
  if (!ValidReviewEvidenceKind(item.kind)) return failf("kind: invalid");
  if (!ValidReviewCategory(item.category)) return failf("category: invalid");
  if (item.kind == ReviewEvidenceIssue) {
    if (!ValidReviewSeverity(item.severity)) return failf("severity: invalid");
  } else if (!item.severity.empty()) {
    return failf("severity: strengths must not set severity");
  }
  if (item.locations.empty() || static_cast<std::int64_t>(item.locations.size()) > MaxReviewLocationsPerItem) {
    return failf("locations must contain between 1 and {} entries", MaxReviewLocationsPerItem);
  }
  for (std::size_t i = 0; i < item.locations.size(); ++i) {
    const auto& l = item.locations[i];
    Status st = ValidateBoundedText("path", l.path, MaxReviewPathBytes, true);
    if (st && (l.start_line < 1 || l.end_line < l.start_line || l.end_line > MaxReviewLine)) {
      st = failf("line range: invalid");
    }
    if (st) st = ValidateBoundedText("quote", l.quote, MaxReviewEvidenceQuoteBytes, true);
    if (!st) return fail(wrap(st.error(), "locations[{}]", i));
  }
  BRELVOX_TRY(ValidateBoundedText("symbol", item.symbol, MaxReviewSymbolBytes, false));
  BRELVOX_TRY(ValidateBoundedText("reason", item.reason, MaxReviewReasonBytes, true));
  if (!ValidReviewConfidence(item.confidence)) return failf("confidence: invalid");
  return {};
}

bool repair_field_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '[' || c == ']';
}

}  // namespace

Status ValidateModelExtraction(const ModelExtractionResponse& r) {
  if (!r.items) return failf("items: required array");
  const auto& items = *r.items;
  if (static_cast<std::int64_t>(items.size()) > MaxReviewEvidenceItems) {
    return failf("items must contain at most {} entries", MaxReviewEvidenceItems);
  }
  std::set<std::string_view> ids;
  std::set<std::string_view> strength_categories;
  std::int64_t issues = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (auto st = validate_item(item); !st) return fail(wrap(st.error(), "items[{}]", i));
    if (!ids.insert(item.id).second) return failf("items[{}].id: duplicate", i);
    if (item.kind == ReviewEvidenceIssue) {
      ++issues;
    } else if (!strength_categories.insert(item.category).second) {
      return failf("items[{}]: at most one strength per category is allowed", i);
    }
  }
  if (issues > MaxReviewFindings) return failf("items: issue count must not exceed {}", MaxReviewFindings);
  return {};
}

Status ValidateModelVerification(const ModelVerificationResponse& r) {
  if (!r.verdicts) return failf("verdicts: required array");
  const auto& verdicts = *r.verdicts;
  if (static_cast<std::int64_t>(verdicts.size()) > MaxReviewEvidenceItems) {
    return failf("verdicts must contain at most {} entries", MaxReviewEvidenceItems);
  }
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    const auto& v = verdicts[i];
    if (auto st = ValidateSafeIdentifier("id", v.id); !st) return fail(wrap(st.error(), "verdicts[{}]", i));
    if (!ValidReviewVerificationVerdict(v.verdict)) return failf("verdicts[{}].verdict: invalid", i);
    if (!ValidReasonCodeFor(v.reason_code, v.verdict)) return failf("verdicts[{}].reason_code: invalid for verdict", i);
    if (!ids.insert(v.id).second) return failf("verdicts[{}].id: duplicate", i);
  }
  return {};
}

Status ValidateModelAggregation(const ModelAggregationResponse& r) {
  if (r.assessments.size() != ReviewCategories.size()) {
    return failf("assessments must contain exactly {} categories", ReviewCategories.size());
  }
  std::set<std::string_view> categories;
  for (std::size_t i = 0; i < r.assessments.size(); ++i) {
    const auto& a = r.assessments[i];
    if (!ValidReviewCategory(a.category)) return failf("assessments[{}].category: invalid", i);
    if (!ValidRubricLevel(a.level)) return failf("assessments[{}].level: invalid", i);
    if (!categories.insert(a.category).second) return failf("assessments[{}].category: duplicate", i);
    if (a.evidence_ids && static_cast<std::int64_t>(a.evidence_ids->size()) > MaxReviewEvidenceItems) {
      return failf("assessments[{}].evidence_ids: too many", i);
    }
    if (!a.evidence_ids) return failf("assessments[{}].evidence_ids: required array", i);
    std::set<std::string_view> seen;
    for (std::size_t j = 0; j < a.evidence_ids->size(); ++j) {
      const std::string& id = (*a.evidence_ids)[j];
      if (auto st = ValidateSafeIdentifier("evidence_id", id); !st) {
        return fail(wrap(st.error(), "assessments[{}].evidence_ids[{}]", i, j));
      }
      if (!seen.insert(id).second) return failf("assessments[{}].evidence_ids[{}]: duplicate", i, j);
    }
  }
  return {};
}

Status ValidateRepairErrors(const std::vector<ReviewRepairError>& errors) {
  if (errors.empty() || static_cast<std::int64_t>(errors.size()) > MaxReviewRepairErrors) {
    return failf("repair errors must contain between 1 and {} entries", MaxReviewRepairErrors);
  }
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const auto& e = errors[i];
    if (!ValidReviewValidationCode(e.code)) return failf("repair_errors[{}].code: invalid", i);
    if (auto st = ValidateBoundedText("field", e.field, MaxReviewRepairFieldBytes, false); !st) {
      return fail(wrap(st.error(), "repair_errors[{}]", i));
    }
    for (char c : e.field) {
      if (!repair_field_char(c)) return failf("repair_errors[{}].field: contains unsupported characters", i);
    }
    if (!seen.emplace(e.code, e.field).second) return failf("repair_errors[{}]: duplicate", i);
  }
  return {};
}

Result<ModelExtractionResponse> DecodeModelExtraction(std::string_view raw) {
  auto r = read_response<ModelExtractionResponse>(raw);
  if (!r) return r;
  if (r->items) clear_strength_severity(*r->items);
  BRELVOX_TRY(validation(ValidateModelExtraction(*r)));
  return r;
}

Result<ModelRelationBatchResponse> DecodeModelRelationBatch(std::string_view raw) {
  auto r = read_response<ModelRelationBatchResponse>(raw);
  if (!r) return r;
  auto refuse = [](Error e) { return fail(with_kind(e, Kind::Validation)); };
  if (r->groups.empty() || r->groups.size() > 4) return refuse(Error("groups must contain between 1 and 4 entries"));
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < r->groups.size(); ++i) {
    auto& g = r->groups[i];
    if (g.items) clear_strength_severity(*g.items);
    if (auto st = ValidateSafeIdentifier("relation_id", g.relation_id); !st) {
      return refuse(wrap(st.error(), "groups[{}]", i));
    }
    if (!ids.insert(g.relation_id).second) return refuse(errorf("groups[{}].relation_id: duplicate", i));
    if (auto st = ValidateModelExtraction(ModelExtractionResponse{g.items}); !st) {
      return refuse(wrap(st.error(), "groups[{}]", i));
    }
  }
  return r;
}

Result<ModelVerificationResponse> DecodeModelVerification(std::string_view raw) {
  auto r = read_response<ModelVerificationResponse>(raw);
  if (!r) return r;
  BRELVOX_TRY(validation(ValidateModelVerification(*r)));
  return r;
}

Result<ModelAggregationResponse> DecodeModelAggregation(std::string_view raw) {
  auto r = read_response<ModelAggregationResponse>(raw);
  if (!r) return r;
  BRELVOX_TRY(validation(ValidateModelAggregation(*r)));
  return r;
}

}  // namespace brelvox::reviewcontract
