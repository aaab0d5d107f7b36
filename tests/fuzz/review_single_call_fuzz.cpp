// The single-call review's model answers on arbitrary text: decoded (and
// then post-processed for each kind of test pass rate) or refused as an
// output_decode provider error; the scores always end within 0..100.

#include <cmath>

#include "fuzz/fuzz_support.h"
#include "judge/single_call_review.h"
#include "taskgen/provider_error.h"

using namespace brelvox;
using namespace brelvox::judge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::setup(data, size);
  auto decoded = decodeReviewResult(raw);
  if (!decoded) {
    fuzz::require(taskgen::ProviderErrorClass(decoded.error()) == "output_decode", "a refusal is output_decode");
    return 0;
  }
  fuzz::require(decoded->status.empty() && decoded->findings.empty() && !decoded->skipped,
                "only scores and feedback are read");
  for (const double rate : {-1.0, 0.0, 0.3, 1.0, std::nan("")}) {
    auto r = *decoded;
    postProcessReviewResult(r, rate);
    for (const double score : {r.overall_score, r.structure, r.error_handling, r.readability, r.best_practices}) {
      fuzz::require(score >= 0 && score <= 100, "scores stay within 0..100");
    }
  }
  return 0;
}
