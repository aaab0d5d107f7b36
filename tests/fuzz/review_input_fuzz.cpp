// A master server's review input on arbitrary text: decoded as the answer of
// the review-input request and prepared as a review would be (metadata,
// guidance, Base64 files, the task context). Whatever is prepared must hold
// the context within its limit, and every refusal of a review step must carry
// a failure code alone as its text.

#include "base/json.h"
#include "client/agenttools/agent_review.h"
#include "client/agenttools/review_inputs.h"
#include "fuzz/fuzz_support.h"
#include "reviewcontract/review_limits.h"
#include "reviewcontract/vocabulary.h"

using namespace brelvox;
using namespace brelvox::client::agenttools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::setup(data, size);
  auto answer = json::parse_first(text);
  if (!answer) return 0;
  auto payload = decodeMatchReviewInput(*answer);
  if (!payload) return 0;
  auto prepared = prepareMatchReviewInput(*payload);
  if (prepared) {
    fuzz::require(static_cast<std::int64_t>(prepared->TaskContext.size()) <=
                      reviewcontract::MaxReviewTaskContextBytes,
                  "the task context stays within its limit");
    fuzz::require(prepared->Files.size() == payload->submission_files.size(), "every submission file is reviewed");
    return 0;
  }
  if (auto code = agentReviewFailureCode(prepared.error())) {
    fuzz::require(reviewcontract::ValidReviewFailureCode(*code) && prepared.error().text() == *code,
                  "a failure error's text is its code");
  }
  return 0;
}
