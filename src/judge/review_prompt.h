#pragma once
// The one prompt record of all four review stages.

#include <string>

#include "reviewcontract/records.h"

namespace brelvox::judge {

struct v2ReviewExtractionPrompt {
  std::string System;  // the stage instruction and its output schema
  std::string User;    // the stage's JSON envelope
  reviewcontract::ReviewPromptEstimate Estimate;
  // Set together (by relation batch prompts only): the structured-output
  // schema sent in place of the stage's own.
  std::string SchemaName;
  std::string StructuredSchema;
};

}  // namespace brelvox::judge
