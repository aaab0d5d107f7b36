#include "challenge/validation.h"

#include <cctype>

#include "base/text.h"

namespace brelvox::challenge {

namespace {

std::unexpected<Error> rejected(std::string_view field, std::string reason) {
  challengeLog().warn("validation rejected", {{"field", field}, {"reason", reason}});
  return fail(fieldError(std::string(field), std::move(reason)));
}

bool control_character(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Only LF and TAB of the control characters may stay in a normalised text.
bool has_unsupported_control(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = decode_rune(s);
    if (control_character(d.rune) && d.rune != '\n' && d.rune != '\t') return true;
    s.remove_prefix(d.size);
  }
  return false;
}

bool lower_hex_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string normalizeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return std::string(trim_space(out));
}

Result<std::string> NormalizeSubmissionNote(std::string_view note) {
  constexpr std::string_view field = "note";
  if (!valid_utf8(note)) return rejected(field, "must be valid UTF-8 text");
  std::string normalized = normalizeText(note);
  if (has_unsupported_control(normalized)) return rejected(field, "contains unsupported control characters");
  if (normalized.size() > MaxSubmissionNoteBytes) {
    return rejected(field, fmt::format("must not exceed {} UTF-8 bytes", MaxSubmissionNoteBytes));
  }
  return normalized;
}

Result<std::optional<std::vector<std::string>>> NormalizeAIReviewGuidance(const std::vector<std::string>& items) {
  constexpr std::string_view field = "ai_review_guidance";
  std::vector<std::string> kept;
  std::size_t total = 0;
  for (const auto& item : items) {
    if (!valid_utf8(item)) return rejected(field, "must contain valid UTF-8 text");
    std::string normalized = normalizeText(item);
    if (normalized.empty()) continue;
    if (has_unsupported_control(normalized)) return rejected(field, "contains unsupported control characters");
    total += normalized.size();
    if (total > MaxAIReviewGuidanceBytes) {
      return rejected(field, fmt::format("must not exceed {} UTF-8 bytes", MaxAIReviewGuidanceBytes));
    }
    kept.push_back(std::move(normalized));
    if (kept.size() > MaxAIReviewGuidanceItems) {
      return rejected(field, fmt::format("must not contain more than {} items", MaxAIReviewGuidanceItems));
    }
  }
  if (kept.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(kept));
}

Status ValidateArchiveLimits(const ArchiveLimits& l) {
  constexpr std::string_view field = "archive";
  if (l.max_compressed_bytes <= 0 || l.max_expanded_bytes <= 0 || l.max_file_bytes <= 0) {
    return rejected(field, "byte limits must be positive");
  }
  if (l.max_expanded_bytes < l.max_compressed_bytes || l.max_expanded_bytes < l.max_file_bytes) {
    return rejected(field, "compressed and per-file limits cannot exceed expanded limit");
  }
  if (l.max_files < 1 || l.max_files > 10000 || l.max_path_depth < 1 || l.max_path_depth > 128) {
    return rejected(field, "file count or path depth is outside the safe range");
  }
  if (l.max_expansion_ratio < 1 || l.max_expansion_ratio > 10000) {
    return rejected(field, "expansion ratio must be between 1 and 10000");
  }
  return {};
}

Status validateObservedModels(const ChallengeSubmissionEvidence& e) {
  const auto& observed = e.observed;
  if (e.qualifying_assistant_events != 0) {
    if (observed.primary_model.empty() || observed.models.empty()) {
      return fail(fieldError("evidence.observed.models", "a qualifying assistant event requires an observed model"));
    }
    std::vector<std::string> seen;
    bool primary_found = false;
    const std::string primary = to_lower_ascii(observed.primary_model);
    for (const auto& m : observed.models) {
      std::string lower = to_lower_ascii(m);
      for (const auto& s : seen) {
        if (s == lower) return fail(fieldError("evidence.observed.models", "contains a duplicate model"));
      }
      if (lower == primary) primary_found = true;
      seen.push_back(std::move(lower));
    }
    if (!primary_found) return fail(fieldError("evidence.observed.primary_model", "must be present in models"));
    return {};
  }
  if (!observed.primary_model.empty() || !observed.models.empty()) {
    return fail(fieldError("evidence.observed.models", "require a qualifying assistant event"));
  }
  return {};
}

Status ValidateChallengeSubmissionEvidence(const ChallengeSubmissionEvidence& e) {
  if (e.schema_version != SubmissionEvidenceSchemaVersion) {
    return fail(fieldError("evidence.schema_version", fmt::format("must be {}", SubmissionEvidenceSchemaVersion)));
  }
  if (!validObservationIdentifier(e.observation_session_id, false)) {
    return fail(fieldError("evidence.observation_session_id", "must be a bounded identifier"));
  }
  if (!validObservationIdentifier(e.challenge_id, false)) {
    return fail(fieldError("evidence.challenge_id", "must be a bounded identifier"));
  }
  if (!e.submission_id.empty() && !validObservationIdentifier(e.submission_id, false)) {
    return fail(fieldError("evidence.submission_id", "must be a bounded identifier"));
  }
  if (e.user_id <= 0 || e.challenge_version_id <= 0 || e.version <= 0) {
    return fail(fieldError("evidence.identity", "user and challenge version values must be positive"));
  }
  if (!lower_hex_sha256(e.task_checksum)) {
    return fail(fieldError("evidence.task_checksum", "must be a lowercase SHA-256 checksum"));
  }
  if (e.event_cutoff < 0 || e.event_count < 0 || e.qualifying_assistant_events < 0) {
    return fail(fieldError("evidence.event_counts", "must be non-negative"));
  }
  if (e.event_cutoff < e.event_count) {
    return fail(fieldError("evidence.event_cutoff", "cannot be below the accepted event count"));
  }
  if (e.event_count < e.qualifying_assistant_events) {
    return fail(fieldError("evidence.qualifying_assistant_events", "cannot exceed the accepted event count"));
  }
  if (e.capture_completeness != CaptureComplete && e.capture_completeness != CapturePartial) {
    return fail(fieldError("evidence.capture_completeness", "must be complete or partial"));
  }
  if (auto st = runmeta::ValidateObserved(e.observed); !st) {
    return fail(fieldError("evidence.observed", st.error().text()));
  }
  if (e.observed.active_ms > e.observed.wall_clock_ms) {
    return fail(fieldError("evidence.observed.active_ms", "cannot exceed wall-clock duration"));
  }
  BRELVOX_TRY(validateObservedModels(e));
  if (e.finalized_at.is_zero()) return fail(fieldError("evidence.finalized_at", "is required"));
  return {};
}

Result<runmeta::DeclaredEnvironment> NormalizeSubmissionDeclaredWithEvidence(
    std::string_view mode, const runmeta::DeclaredEnvironment& declared,
    const std::optional<ChallengeSubmissionEvidence>& evidence) {
  auto normalized = runmeta::NormalizeDeclaredPreservingModelOrder(declared);
  if (!normalized) return fail(normalized.error());
  bool qualifies = false;
  if (evidence) {
    if (auto st = ValidateChallengeSubmissionEvidence(*evidence); !st) {
      return fail(observationError(std::string(ObservationInvalidEvidence), false,
                                   Error::join({Error(ErrObservationInvalidEvidence), st.error()})));
    }
    qualifies = evidence->Qualifies();
  }
  if (mode == SolveModeManual) {
    if (qualifies) {
      return fail(observationError(std::string(ObservationManualModeConflict), false, ErrObservationManualMode));
    }
    normalized->model.clear();
    normalized->models.clear();
  } else if (mode == SolveModeAIAssisted || mode == SolveModeAutonomous) {
    if (normalized->models.empty() && !qualifies) {
      return failf("AI models: at least one AI model is required for ai_assisted and autonomous submissions");
    }
  }
  return normalized;
}

Result<runmeta::DeclaredEnvironment> NormalizeSubmissionDeclared(std::string_view mode,
                                                                 const runmeta::DeclaredEnvironment& declared) {
  return NormalizeSubmissionDeclaredWithEvidence(mode, declared, std::nullopt);
}

}  // namespace brelvox::challenge
