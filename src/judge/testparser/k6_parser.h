#pragma once
// Reads the end-of-test summaries of the k6 load-testing tool, one per
// suite, each after a header line "=== k6 <suite> ===" that the test harness
// writes.

#include <string>
#include <string_view>
#include <vector>

#include "judge/testparser/output_parser.h"

namespace brelvox::judge::testparser {

class k6Parser : public OutputParser {
 public:
  explicit k6Parser(ParsedOutput& out) : out_(out) {}

  // The output holds "=== k6 ".
  bool CanParse(std::string_view output) const override;
  std::string Name() const override { return "k6"; }
  // Sets the target's K6Suites when at least one section was found, else
  // leaves the target alone.
  Status Parse(std::string_view output) override;

 private:
  ParsedOutput& out_;
};

// One suite's section: its name and the lines after its header, up to the
// next header (views into the output).
struct k6Section {
  std::string name;
  std::string_view content;
};

std::vector<k6Section> splitK6Sections(std::string_view output);
K6Suite parseK6Suite(std::string name, std::string_view content);
// "s" and "µs" to milliseconds; "ms" as it is.
double durationToMs(double val, std::string_view unit);
// A threshold names an HTTP metric, the checks, or a tagged sub-metric.
bool isThresholdMetric(std::string_view s);

}  // namespace brelvox::judge::testparser
