#pragma once
// Checks and normalisations of what a participant or an observation session
// supplies: the submission note, AI review guidance, archive limits, the
// evidence of an observation session, and the declared environment in the
// light of the solve mode. None touches a file or the network or changes its
// input; refusals are FieldError details (see records.h). Note, guidance and
// limit refusals are logged on "challenge" as "validation rejected".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "challenge/records.h"
#include "runmeta/declared_environment.h"

namespace brelvox::challenge {

// CR LF and lone CR become LF, Unicode white space is trimmed from both ends;
// then only LF and TAB of the control characters may remain, within 2000
// bytes. Field "note".
Result<std::string> NormalizeSubmissionNote(std::string_view note);

// Each item normalised as a note; blank items dropped; at most 10 items and
// 4096 bytes together. No list (nullopt) when nothing remains. Field
// "ai_review_guidance".
Result<std::optional<std::vector<std::string>>> NormalizeAIReviewGuidance(const std::vector<std::string>& items);

// Field "archive".
Status ValidateArchiveLimits(const ArchiveLimits& limits);

// Fields beginning "evidence.".
Status ValidateChallengeSubmissionEvidence(const ChallengeSubmissionEvidence& evidence);

// The declared environment normalised (models in their given order) and
// checked against the solve mode: "manual" drops the models and refuses
// qualifying evidence; "ai_assisted" and "autonomous" need a model or
// qualifying evidence. Invalid evidence is an ObservationError.
Result<runmeta::DeclaredEnvironment> NormalizeSubmissionDeclaredWithEvidence(
    std::string_view mode, const runmeta::DeclaredEnvironment& declared,
    const std::optional<ChallengeSubmissionEvidence>& evidence);
Result<runmeta::DeclaredEnvironment> NormalizeSubmissionDeclared(std::string_view mode,
                                                                 const runmeta::DeclaredEnvironment& declared);

// Internal steps, exposed for their tests.
std::string normalizeText(std::string_view text);
Status validateObservedModels(const ChallengeSubmissionEvidence& evidence);

}  // namespace brelvox::challenge
