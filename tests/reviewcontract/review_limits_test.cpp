#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "reviewcontract/review_limits.h"

namespace brelvox::reviewcontract {
namespace {

TEST(ReviewLimits, ZeroFieldsTakeTheDefaults) {
  auto r = ResolveReviewLimits(ReviewLimits{});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, DefaultReviewLimits());
  EXPECT_EQ(r->max_pipeline_tokens, std::int64_t{1} << 33);

  ReviewLimits some{};
  some.max_chunks = 7;
  some.source_chunk_bytes = 100;
  r = ResolveReviewLimits(some);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->max_chunks, 7);
  EXPECT_EQ(r->source_chunk_bytes, 100);
  EXPECT_EQ(r->max_eligible_bytes, DefaultMaxReviewEligibleBytes);
}

TEST(ReviewLimits, BoundsAreCheckedInOrderAndResolutionIsAllOrNothing) {
  struct Case {
    const char* name;
    std::function<void(ReviewLimits&)> set;
    const char* want;  // "" when accepted
  };
  const Case cases[] = {
      {"chunk at its maximum", [](ReviewLimits& l) { l.source_chunk_bytes = 262144; }, ""},
      {"chunk over", [](ReviewLimits& l) { l.source_chunk_bytes = 262145; }, "source_chunk_bytes is outside allowed bounds"},
      {"eligible below the chunk size, both within their maxima",
       [](ReviewLimits& l) {
         l.source_chunk_bytes = 4096;
         l.max_eligible_bytes = 4095;
       },
       "max_eligible_bytes is outside allowed bounds"},
      {"eligible equal to the chunk size",
       [](ReviewLimits& l) {
         l.source_chunk_bytes = 4096;
         l.max_eligible_bytes = 4096;
       },
       ""},
      {"eligible over", [](ReviewLimits& l) { l.max_eligible_bytes = (1 << 24) + 1; }, "max_eligible_bytes is outside allowed bounds"},
      {"chunks 64", [](ReviewLimits& l) { l.max_chunks = 64; }, ""},
      {"chunks 65", [](ReviewLimits& l) { l.max_chunks = 65; }, "max_chunks is outside allowed bounds"},
      {"prompt over", [](ReviewLimits& l) { l.max_prompt_input_tokens = 8388609; }, "max_prompt_input_tokens is outside allowed bounds"},
      {"extraction over", [](ReviewLimits& l) { l.extraction_output_tokens = 65537; }, "extraction_output_tokens is outside allowed bounds"},
      {"aggregation negative", [](ReviewLimits& l) { l.aggregation_output_tokens = -1; }, "aggregation_output_tokens is outside allowed bounds"},
      {"pipeline at 2^36", [](ReviewLimits& l) { l.max_pipeline_tokens = std::int64_t{1} << 36; }, ""},
      {"pipeline over", [](ReviewLimits& l) { l.max_pipeline_tokens = (std::int64_t{1} << 36) + 1; }, "max_pipeline_tokens is outside allowed bounds"},
      {"negative concurrency is refused, not defaulted", [](ReviewLimits& l) { l.max_reviewer_concurrency = -4; }, "max_reviewer_concurrency is outside allowed bounds"},
      {"concurrency 65", [](ReviewLimits& l) { l.max_reviewer_concurrency = 65; }, "max_reviewer_concurrency is outside allowed bounds"},
      {"first failing field in order",
       [](ReviewLimits& l) {
         l.max_reviewer_concurrency = 65;
         l.max_chunks = 65;
       },
       "max_chunks is outside allowed bounds"},
  };
  for (const auto& c : cases) {
    ReviewLimits in{};
    c.set(in);
    auto r = ResolveReviewLimits(in);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST(ReviewLimits, OutputLimitsNameOneOfSeveralBadOnes) {
  ReviewLimits l = DefaultReviewLimits();
  l.relation_output_tokens = 0;
  l.verification_output_tokens = 70000;
  auto st = ValidateResolvedReviewLimits(l);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text() == "relation_output_tokens is outside allowed bounds" ||
              st.error().text() == "verification_output_tokens is outside allowed bounds")
      << st.error().text();
}

}  // namespace
}  // namespace brelvox::reviewcontract
