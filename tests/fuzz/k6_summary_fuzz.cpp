// k6 end-of-test summaries on arbitrary text: parsed without failing, one
// suite per section, the aggregates defined, and the target writes as JSON.

#include <cmath>

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "judge/testparser/k6_parser.h"

using namespace brelvox;
using namespace brelvox::judge::testparser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::setup(data, size);
  ParsedOutput out;
  k6Parser parser(out);
  (void)parser.CanParse(text);
  fuzz::require(parser.Parse(text).has_value(), "any text parses");
  const auto sections = splitK6Sections(text);
  fuzz::require(out.K6Suites.has_value() == !sections.empty(), "a result exactly when there are sections");
  if (out.K6Suites) {
    const K6Result* r = &*out.K6Suites;
    fuzz::require(r->Suites.size() == sections.size(), "one suite per section");
    for (const auto& s : r->Suites) {
      fuzz::require(s.Checks.Passed >= 0 && s.Checks.Failed >= 0 && s.Checks.Total >= s.Checks.Passed,
                    "check counts are sound");
      for (const auto& t : s.Thresholds) fuzz::require(t.Passed || !s.Passed, "a failed threshold fails its suite");
    }
    const double penalty = FailurePenalty(r);
    fuzz::require(penalty == 1 || penalty == 0.6 || penalty == 0.3, "a known penalty");
    fuzz::require(!std::isnan(AvgErrorRate(r)) && !std::isnan(AvgChecksPassRate(r)) && !std::isnan(AvgThroughput(r)) &&
                      !std::isnan(AvgP95LatencyMs(r)) && !std::isnan(PerfSuiteP95(r)),
                  "aggregates are numbers");
  }
  fuzz::require(json::parse(ToJSON(out)).has_value(), "the target writes as JSON");
  return 0;
}
