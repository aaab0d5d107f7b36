#pragma once
// The fixed texts that drive the four model stages: one system instruction per
// stage (and two additions for relation calls), the output schema shown to
// the model inside the system text, and the category checklist of a task
// type. They are the same for every review; prompts are built from their
// exact bytes, and the review semantics digest hashes them, so changing a
// single byte changes what every sealed plan records.

#include <array>
#include <string>
#include <string_view>

namespace brelvox::judge {

std::string_view v2ReviewExtractionInstruction();
// After the extraction instruction and "\n\n" in relation prompts.
std::string_view v2ReviewRelationAddition();
// After the relation addition and "\n\n" in relation-batch prompts.
std::string_view v2ReviewRelationBatchAddition();
std::string_view v2ReviewVerificationInstruction();
std::string_view v2ReviewAggregationInstruction();

// JSON Schema documents indented by two spaces, every object closed.
std::string_view v2ReviewExtractionPromptSchema();
std::string_view v2ReviewVerificationPromptSchema();
std::string_view v2ReviewAggregationPromptSchema();
// Not a schema: one compact example answer with placeholders.
std::string_view v2ReviewRelationBatchPromptSchema();

// The lines structure, error_handling, readability and best_practices for a
// task type (trimmed and lower-cased first); only the error_handling line
// depends on it.
std::array<std::string, 4> v2ReviewCategoryChecklist(std::string_view taskType);

}  // namespace brelvox::judge
