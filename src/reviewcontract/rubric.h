#pragma once
// The fixed rubric: a discrete level per category, the evidence that bounds
// it, and the weights of the overall score. Scores are unrounded doubles;
// this file is compiled without floating-point contraction so that the sums
// come out the same on every machine.

#include <vector>

#include "base/error.h"
#include "reviewcontract/model_response.h"
#include "reviewcontract/records.h"

namespace brelvox::reviewcontract {

struct RubricInput {
  std::vector<ModelCategoryAssessment> assessments;
  std::vector<ReviewFinding> findings;  // verified issues
  std::vector<ReviewSignal> signals;    // verified strengths
};

struct RubricScore {
  double overall_score = 0;
  double structure = 0;
  double error_handling = 0;
  double readability = 0;
  double best_practices = 0;
  friend bool operator==(const RubricScore&, const RubricScore&) = default;
};

// critical 20, poor 40, adequate 60, good 80, excellent 95; any other level
// is "rubric level is invalid" (and 0).
Result<double> RubricLevelScore(std::string_view level);

// ((0.3 × structure + 0.25 × error handling) + 0.2 × readability)
// + 0.25 × best practices, in exactly that order.
double WeightedOverallScore(double structure, double error_handling, double readability, double best_practices);

// The five scores; on error all of them are 0 (the error says why).
Result<RubricScore> ScoreV2Rubric(const RubricInput& input);

}  // namespace brelvox::reviewcontract
