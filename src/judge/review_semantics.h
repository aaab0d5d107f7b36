#pragma once
// Review semantics digests: one SHA-256 value that fixes every text sent to
// the models and every rule applied to their answers (versions, stage
// instructions, prompt schemas, policy texts, the verification batch size and
// the category checklists). Changing any of them changes the digest and so
// every plan sealed with it. The variants fold in the structured-output
// transport, the relation batch size and the candidates' transports (never
// their provider names).
//
// Each digest is the lower-case hexadecimal SHA-256 of the compact JSON of
// one record, written by the one JSON writer straight into the hash.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "reviewcontract/records.h"

namespace brelvox::judge {

std::string V2ReviewSemanticsDigest();
std::string V2StructuredReviewSemanticsDigest();
// The structured digest itself for a batch size of 1.
std::string V2ReviewSemanticsDigestForRelationBatch(std::int64_t batchSize);
std::string V2ReviewSemanticsDigestForCandidates(
    std::int64_t batchSize, const std::vector<reviewcontract::ReviewCandidateTransport>& candidates);

// The base record, as hashed (compact) or for reading (indented).
void writeV2ReviewSemanticsRecord(json::Writer& w);

}  // namespace brelvox::judge
