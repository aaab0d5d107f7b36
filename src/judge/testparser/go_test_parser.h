#pragma once
// Reads the verbose output of a Go unit-test run: "=== RUN" when a test
// starts, "--- PASS:", "--- FAIL:" or "--- SKIP:" with its time when it
// ends, and the test's own output lines in between. A k6 summary written
// after the tests is left to the k6 parser.

#include <string>
#include <string_view>

#include "judge/testparser/output_parser.h"

namespace brelvox::judge::testparser {

class goTestParser : public OutputParser {
 public:
  explicit goTestParser(ParsedOutput& out) : out_(out) {}

  // The output holds "=== RUN", "--- PASS:" or "--- FAIL:".
  bool CanParse(std::string_view output) const override;
  std::string Name() const override { return "gotest"; }
  // Sets the target's GoTests when at least one result line was read, else
  // leaves the target alone.
  Status Parse(std::string_view output) override;

 private:
  ParsedOutput& out_;
};

// The offset of the first line that, trimmed, starts with "=== k6 "; the
// output's size when there is none.
std::size_t findK6Start(std::string_view output);

}  // namespace brelvox::judge::testparser
