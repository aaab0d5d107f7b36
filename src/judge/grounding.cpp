#include "judge/grounding.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "judge/review_log.h"
#include "judge/review_path.h"
#include "judge/review_text.h"
#include "judge/source_policy_error.h"
#include "reviewcontract/review_limits.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;
using Fault = rc::ModelResponseFault;

constexpr std::size_t kMaxReasonBytes = 256;
constexpr std::size_t kMaxPrefixBytes = 59;

brelvox::Error validationError(std::string_view code, std::string field, std::string reason = {}) {
  return reviewStageValidationError{std::string(code), std::move(field), std::move(reason)}.toError();
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Letters, digits, space and - . : _ [ ]: what may go into a log line as it is.
bool safeReasonText(std::string_view s) {
  if (s.empty() || s.size() > kMaxReasonBytes) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == ':' || c == '_' || c == '[' || c == ']';
  });
}

std::string crlfToLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string locationField(std::size_t item, std::size_t location) {
  return fmt::format("items[{}].locations[{}]", item, location);
}

// The decoder's refusal as the stage's validation error.
brelvox::Error decodeFailure(const brelvox::Error& err, std::string field) {
  return validationError(classifyV2ModelDecodeError(err), std::move(field), safeV2ReviewValidationReason(err));
}

// Items that cite every endpoint of the relation (grounding already holds
// each item location inside one segment, whose range is the endpoint's).
std::vector<groundedReviewEvidence> coveringItems(std::vector<groundedReviewEvidence> items,
                                                  const ReviewRelationBundle& bundle) {
  std::vector<groundedReviewEvidence> kept;
  std::size_t dropped = 0;
  for (auto& item : items) {
    std::set<std::string_view> paths;
    for (const auto& l : item.Locations) paths.insert(l.Location.path);
    bool covers = paths.size() >= 2;
    for (const auto& required : bundle.locations) {
      if (!covers) break;
      covers = std::any_of(item.Locations.begin(), item.Locations.end(), [&](const groundedReviewLocation& l) {
        return l.Location.path == required.path && l.Location.start_line <= required.start_line &&
               required.end_line <= l.Location.end_line;
      });
    }
    if (covers) {
      kept.push_back(std::move(item));
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    reviewLog().warn("[FIX:review-grounding] incomplete relation evidence excluded",
                     {{"relation_ordinal", bundle.ordinal},
                      {"excluded", static_cast<std::int64_t>(dropped)},
                      {"accepted", static_cast<std::int64_t>(kept.size())}});
  }
  return kept;
}

// Grounding of an answer already decoded, for one bundle.
Result<std::vector<groundedReviewEvidence>> groundRelation(const rc::ModelExtractionResponse& response,
                                                           const ReviewRelationBundle& bundle) {
  const auto started = std::chrono::steady_clock::now();
  auto chunk = v2ReviewRelationChunk(bundle);
  if (!chunk) return fail(chunk.error());
  auto grounded = groundV2Extraction(*chunk, response);
  if (!grounded) {
    if (stageValidationError(grounded.error())) return fail(grounded.error());
    return fail(validationError(rc::ReviewValidationInvalidEvidence, "items"));
  }
  auto kept = coveringItems(std::move(*grounded), bundle);
  reviewLog().debug("grounded V2 review relation extraction",
                    {{"stage", rc::ReviewStageRelation},
                     {"relation_ordinal", bundle.ordinal},
                     {"items", static_cast<std::int64_t>(kept.size())},
                     {"duration", std::chrono::steady_clock::now() - started}});
  return kept;
}

}  // namespace

rc::ReviewFinding groundedReviewEvidence::finding() const {
  rc::ReviewFinding f{.id = ID, .category = Category, .severity = Severity, .locations = {}, .symbol = Symbol,
                      .reason = Reason, .confidence = Confidence};
  for (const auto& l : Locations) f.locations.push_back(l.Location);
  return f;
}

rc::ReviewSignal groundedReviewEvidence::signal() const {
  rc::ReviewSignal s{.id = ID, .category = Category, .locations = {}, .symbol = Symbol, .reason = Reason,
                     .confidence = Confidence};
  for (const auto& l : Locations) s.locations.push_back(l.Location);
  return s;
}

std::string reviewStageValidationError::Error() const {
  if (!rc::ValidReviewValidationCode(Code)) return std::string(rc::ReviewValidationInvalidSchema);
  return Field.empty() ? Code : Code + ":" + Field;
}

rc::ReviewRepairError reviewStageValidationError::repairError() const { return rc::ReviewRepairError{Code, Field}; }

brelvox::Error reviewStageValidationError::toError() const { return brelvox::Error::with_detail(Error(), *this); }

const reviewStageValidationError* stageValidationError(const brelvox::Error& err) {
  return err.as<reviewStageValidationError>();
}

rc::ReviewValidationCode classifyV2ModelDecodeError(const brelvox::Error& err) {
  const std::string text = err.text();
  const auto* fault = err.as<Fault>();
  if (fault) {
    switch (fault->kind) {
      case Fault::Kind::Size: return std::string(rc::ReviewValidationResponseTooLarge);
      case Fault::Kind::Syntax:
      case Fault::Kind::EndOfInput:
      case Fault::Kind::Trailing: return std::string(rc::ReviewValidationInvalidJSON);
      default: break;
    }
  } else {
    if (contains(text, "size is outside allowed bounds")) return std::string(rc::ReviewValidationResponseTooLarge);
  }
  if (contains(text, "unknown field")) return std::string(rc::ReviewValidationUnknownField);
  if (!fault && (contains(text, "invalid character") || contains(text, "unexpected end") ||
                 contains(text, "trailing JSON"))) {
    return std::string(rc::ReviewValidationInvalidJSON);
  }
  if (contains(text, "location") || contains(text, "evidence") || contains(text, "items[")) {
    return std::string(rc::ReviewValidationInvalidEvidence);
  }
  return std::string(rc::ReviewValidationInvalidSchema);
}

std::string safeV2ReviewValidationReason(const brelvox::Error& err) {
  const std::string text = err.text();
  const auto* fault = err.as<Fault>();
  auto is = [&](Fault::Kind k) { return fault && fault->kind == k; };
  if (is(Fault::Kind::Duplicate) || contains(text, "duplicate field")) return "duplicate JSON field";
  if (is(Fault::Kind::Size) || contains(text, "size is outside allowed bounds")) {
    return "model response size is outside allowed bounds";
  }
  if (is(Fault::Kind::UTF8) || contains(text, "not valid UTF-8")) return "model response is not valid UTF-8";
  if (is(Fault::Kind::Trailing) || contains(text, "trailing JSON")) return "trailing JSON value";
  if (is(Fault::Kind::Type)) {
    if (safeReasonText(fault->path)) return "JSON type mismatch at " + fault->path;
    return "JSON value has incompatible type";
  }
  if (is(Fault::Kind::Syntax) || is(Fault::Kind::EndOfInput) || contains(text, "invalid character") ||
      contains(text, "unexpected end")) {
    return "invalid JSON syntax";
  }
  for (std::string_view head : {"items", "groups", "verdicts", "assessments"}) {
    if (text.starts_with(head) && safeReasonText(text)) return text;
  }
  return "model response failed schema validation";
}

lineRangeResult v2ReviewLineRange(std::string_view text, std::int64_t segmentStart, std::int64_t start,
                                  std::int64_t end) {
  // Differences of values up to 10^7 from validated records; anything wider
  // simply does not fit.
  if (start < segmentStart || end < start) return {};
  const std::int64_t a = start - segmentStart;
  const std::int64_t b = end - segmentStart;
  std::int64_t line = 0;
  std::size_t pos = 0;
  std::size_t from = std::string_view::npos;
  while (pos < text.size()) {
    if (line == a) from = pos;
    const auto nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line == b) return {text.substr(from, pos - from), true};
    ++line;
  }
  return {};
}

groundedLocationResult groundV2ReviewLocation(const ReviewChunk& chunk, const rc::ModelEvidenceLocation& location) {
  groundedLocationResult out;
  out.location.Location = {location.path, location.start_line, location.end_line};
  out.location.Quote = crlfToLF(location.quote);
  for (const auto& seg : chunk.segments) {
    if (seg.path != location.path || seg.start_line > location.start_line || location.end_line > seg.end_line) {
      continue;
    }
    // Lines are cut at LF alone, so taking them before or after turning CR LF
    // into LF gives the same lines.
    auto range = v2ReviewLineRange(seg.text, seg.start_line, location.start_line, location.end_line);
    if (!range.fits) return out;
    std::string context = crlfToLF(range.text);
    if (static_cast<std::int64_t>(context.size()) > rc::MaxReviewEvidenceContextBytes) return out;
    if (out.location.Quote.empty() || context.find(out.location.Quote) == std::string::npos) return out;
    out.location.Context = std::move(context);
    out.grounded = true;
    return out;
  }
  return out;
}

Result<groundedReviewEvidence> groundV2EvidenceItem(const ReviewChunk& chunk, const rc::ModelEvidenceItem& item,
                                                    std::size_t index) {
  groundedReviewEvidence out{.ID = item.id,
                             .Kind = item.kind,
                             .Category = item.category,
                             .Severity = item.severity,
                             .Locations = {},
                             .Symbol = item.symbol,
                             .Reason = item.reason,
                             .Confidence = item.confidence};
  std::set<std::string> seen;
  for (std::size_t j = 0; j < item.locations.size(); ++j) {
    const auto& l = item.locations[j];
    auto canonical = canonicalV2ReviewPath(l.path);
    if (!canonical || *canonical != l.path) {
      return fail(validationError(rc::ReviewValidationInvalidReference, locationField(index, j) + ".path"));
    }
    if (!seen.insert(fmt::format("{}:{}:{}", l.path, l.start_line, l.end_line)).second) {
      return fail(validationError(rc::ReviewValidationInvalidEvidence, locationField(index, j)));
    }
    auto grounded = groundV2ReviewLocation(chunk, l);
    if (!grounded.grounded) {
      return fail(validationError(rc::ReviewValidationInvalidReference, locationField(index, j)));
    }
    out.Locations.push_back(std::move(grounded.location));
  }
  return out;
}

std::string groundedV2ReviewIdentity(const groundedReviewEvidence& item) {
  std::vector<std::string> locations;
  for (const auto& l : item.Locations) {
    locations.push_back(fmt::format("{}:{}:{}:{}", l.Location.path.size(), l.Location.path, l.Location.start_line,
                                    l.Location.end_line));
  }
  std::sort(locations.begin(), locations.end());
  std::string joined;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    if (i > 0) joined += '|';
    joined += locations[i];
  }
  std::string identity;
  for (const std::string* part : {&item.Kind, &item.Category, &item.Severity, &item.Symbol}) {
    identity += *part;
    identity += '\0';
  }
  identity += joined;
  return identity;
}

Result<std::vector<groundedReviewEvidence>> groundV2Extraction(const ReviewChunk& chunk,
                                                               const rc::ModelExtractionResponse& response) {
  if (!rc::ValidateModelExtraction(response)) {
    return fail(validationError(rc::ReviewValidationInvalidEvidence, "items"));
  }
  std::vector<groundedReviewEvidence> kept;
  std::set<std::string> identities;
  std::size_t excluded = 0;
  const auto& items = *response.items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto grounded = groundV2EvidenceItem(chunk, items[i], i);
    if (!grounded) {
      const auto* v = stageValidationError(grounded.error());
      if (v && v->Code == rc::ReviewValidationInvalidReference) {
        ++excluded;
        continue;
      }
      return fail(grounded.error());
    }
    if (!identities.insert(groundedV2ReviewIdentity(*grounded)).second) {
      return fail(validationError(rc::ReviewValidationInvalidEvidence, fmt::format("items[{}]", i)));
    }
    kept.push_back(std::move(*grounded));
  }
  if (excluded > 0) {
    reviewLog().warn("[FIX:review-grounding] ungrounded evidence excluded",
                     {{"chunk_ordinal", chunk.ordinal},
                      {"excluded", static_cast<std::int64_t>(excluded)},
                      {"accepted", static_cast<std::int64_t>(kept.size())}});
  }
  return kept;
}

Result<std::vector<groundedReviewEvidence>> decodeAndGroundV2Extraction(std::string_view raw,
                                                                        const ReviewChunk& chunk) {
  const auto started = std::chrono::steady_clock::now();
  auto decoded = rc::DecodeModelExtraction(raw);
  if (!decoded) return fail(decodeFailure(decoded.error(), "response"));
  auto grounded = groundV2Extraction(chunk, *decoded);
  if (!grounded) {
    if (stageValidationError(grounded.error())) return fail(grounded.error());
    return fail(validationError(rc::ReviewValidationInvalidEvidence, "items"));
  }
  std::int64_t issues = 0;
  for (const auto& item : *grounded) issues += item.Kind == rc::ReviewEvidenceIssue;
  const auto total = static_cast<std::int64_t>(grounded->size());
  reviewLog().debug("grounded V2 review extraction", {{"stage", rc::ReviewStageExtraction},
                                                      {"chunk_ordinal", chunk.ordinal},
                                                      {"items", total},
                                                      {"issues", issues},
                                                      {"strengths", total - issues},
                                                      {"duration", std::chrono::steady_clock::now() - started}});
  return grounded;
}

Result<ReviewChunk> v2ReviewRelationChunk(const ReviewRelationBundle& bundle) {
  auto mismatch = [] { return fail(newReviewPromptPolicyError(rc::ReviewFailurePlanMismatch)); };
  if (bundle.ordinal < 1 || !isSafeV2ReviewID(bundle.id) || !rc::ValidReviewRelationKind(bundle.kind)) {
    return mismatch();
  }
  const auto n = bundle.locations.size();
  if (n < 2 || n > 4 || bundle.segments.size() != n) return mismatch();
  std::set<std::string_view> paths;
  ReviewChunk chunk{.id = bundle.id, .ordinal = bundle.ordinal, .source_bytes = 0, .segments = bundle.segments};
  for (std::size_t i = 0; i < n; ++i) {
    const auto& l = bundle.locations[i];
    const auto& s = bundle.segments[i];
    if (l.path != s.path || l.start_line != s.start_line || l.end_line != s.end_line) return mismatch();
    paths.insert(l.path);
    chunk.source_bytes += static_cast<std::int64_t>(s.text.size());
  }
  if (paths.size() < 2) return mismatch();
  return chunk;
}

Result<std::vector<groundedReviewEvidence>> decodeAndGroundV2RelationExtraction(std::string_view raw,
                                                                                const ReviewRelationBundle& bundle) {
  if (auto chunk = v2ReviewRelationChunk(bundle); !chunk) return fail(chunk.error());
  auto decoded = rc::DecodeModelExtraction(raw);
  if (!decoded) return fail(decodeFailure(decoded.error(), "response"));
  return groundRelation(*decoded, bundle);
}

Result<std::vector<std::vector<groundedReviewEvidence>>> decodeAndGroundV2RelationBatch(
    std::string_view raw, const std::vector<ReviewRelationBundle>& bundles) {
  auto decoded = rc::DecodeModelRelationBatch(raw);
  if (!decoded) return fail(decodeFailure(decoded.error(), "groups"));
  std::set<std::string_view> ids;
  for (const auto& g : decoded->groups) ids.insert(g.relation_id);
  if (ids.size() != bundles.size()) return fail(validationError(rc::ReviewValidationInvalidEvidence, "groups"));
  std::vector<std::vector<groundedReviewEvidence>> out;
  out.reserve(bundles.size());
  for (const auto& bundle : bundles) {
    const auto group = std::find_if(decoded->groups.begin(), decoded->groups.end(),
                                    [&](const rc::ModelRelationGroup& g) { return g.relation_id == bundle.id; });
    if (group == decoded->groups.end()) {
      return fail(validationError(rc::ReviewValidationInvalidEvidence, "groups.relation_id"));
    }
    // The group's items were decoded and validated with the batch; they are
    // grounded as they are rather than written out and read back, which could
    // only differ by the size bound (escaping can lengthen a text).
    auto grounded = groundRelation(rc::ModelExtractionResponse{group->items}, bundle);
    if (!grounded) return fail(grounded.error());
    out.push_back(std::move(*grounded));
  }
  reviewLog().debug("grounded V2 relation batch", {{"requested", static_cast<std::int64_t>(bundles.size())},
                                                   {"returned", static_cast<std::int64_t>(decoded->groups.size())}});
  return out;
}

Result<std::vector<groundedReviewEvidence>> namespaceV2GroundedEvidence(
    const std::vector<groundedReviewEvidence>& items, std::string_view prefix) {
  const auto refused = [] { return fail(validationError(rc::ReviewValidationInvalidReference, "evidence.id")); };
  if (!isSafeV2ReviewID(prefix) || prefix.size() > kMaxPrefixBytes) return refused();
  std::vector<groundedReviewEvidence> out = items;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].ID = fmt::format("{}.e{:02d}", prefix, i + 1);
    if (!isSafeV2ReviewID(out[i].ID)) return refused();
  }
  return out;
}

}  // namespace brelvox::judge
