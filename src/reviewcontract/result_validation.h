#pragma once
// Checks of findings, strengths, coverage and whole results. Each reports the
// first broken rule as a lower-case text naming the field by its JSON key
// (list positions from 0, a nested cause after ": ") and changes nothing.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "reviewcontract/records.h"

namespace brelvox::reviewcontract {

// Valid UTF-8 ("<name>: invalid UTF-8"), not blank when required
// ("<name>: required"), at most max bytes ("<name>: exceeds <max> bytes").
Status ValidateBoundedText(std::string_view name, std::string_view value, std::int64_t max_bytes, bool required);

// A required text of at most 64 bytes of ASCII letters, digits and "-", "_",
// ".", ":" ("<name>: contains unsupported characters").
Status ValidateSafeIdentifier(std::string_view name, std::string_view value);

// 1 to 4 locations, each with a path and a line range within 1..10000000.
Status ValidateLocations(const std::vector<ReviewLocation>& locations);

Status ValidateFinding(const ReviewFinding& finding);
Status ValidateSignal(const ReviewSignal& signal);
Status ValidateCoverage(const ReviewCoverage& coverage);
Status ValidateV2Result(const ReviewResult& result);

}  // namespace brelvox::reviewcontract
