#include "judge/call_ceiling.h"

#include <gtest/gtest.h>

#include "judge/source_policy_error.h"

namespace brelvox::judge {
namespace {

TEST(CallCeiling, Figures) {
  struct Case {
    std::int64_t C, R, K, batch;
    v2ReviewCallCeiling want;
  } cases[] = {
      {3, 5, 2, 4, {3, 7, 32, 1, 43, 86, 86, 172}},
      {3, 5, 2, 1, {3, 5, 32, 1, 41, 82, 82, 164}},
      {3, 0, 1, 4, {3, 0, 12, 1, 16, 16, 16, 32}},
      {1, 4, 1, 4, {1, 5, 20, 1, 27, 27, 27, 54}},
      {64, 64, 8, 4, {64, 80, 512, 1, 657, 5256, 5256, 10512}},
  };
  for (const auto& c : cases) {
    auto got = v2ReviewCallCeilingForProfile(c.C, c.R, c.K, c.batch);
    ASSERT_TRUE(got) << c.C << " " << c.R;
    EXPECT_EQ(*got, c.want) << c.C << " " << c.R << " " << c.K << " " << c.batch;
  }
}

TEST(CallCeiling, OutsideItsBoundsIsAMismatch) {
  struct Case {
    std::int64_t C, R, K, batch;
  } cases[] = {{0, 1, 1, 1}, {65, 1, 1, 1}, {1, -1, 1, 1}, {1, 65, 1, 1},
               {1, 1, 0, 1}, {1, 1, 9, 1},  {1, 1, 1, 2},  {1, 1, 1, 0}};
  for (const auto& c : cases) {
    auto got = v2ReviewCallCeilingForProfile(c.C, c.R, c.K, c.batch);
    ASSERT_FALSE(got);
    EXPECT_EQ(reviewSourcePolicyCode(got.error()), "review_plan_mismatch");
    EXPECT_EQ(got.error().text(), "review_plan_mismatch");
  }
}

TEST(CallCeiling, EffectiveBatchSize) {
  for (std::int64_t size : {0, 1, 2, 3, 5, 8, -4}) EXPECT_EQ(effectiveV2RelationBatchSize(size), 1) << size;
  EXPECT_EQ(effectiveV2RelationBatchSize(4), 4);
}

TEST(SourcePolicyError, TextIsTheCode) {
  EXPECT_EQ(newReviewSourcePolicyError("review_source_too_large").text(), "review_source_too_large");
  EXPECT_EQ(newReviewSourcePolicyError("made_up").text(), "review_invalid_source");
  EXPECT_EQ(reviewSourcePolicyCode(newReviewSourcePolicyError("made_up")), "review_invalid_source");
  EXPECT_EQ(reviewSourcePolicyCode(wrap(newReviewSourcePolicyError("no_reviewable_source"), "plan")),
            "no_reviewable_source");
  EXPECT_EQ(reviewSourcePolicyCode(Error("review_plan_mismatch")), std::nullopt);
}

}  // namespace
}  // namespace brelvox::judge
