// Go verbose test output on arbitrary text: parsed without failing, the
// counts agree with the tests read, and the target writes as JSON.

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "judge/testparser/go_test_parser.h"

using namespace brelvox;
using namespace brelvox::judge::testparser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::setup(data, size);
  ParsedOutput out;
  goTestParser parser(out);
  (void)parser.CanParse(text);
  fuzz::require(parser.Parse(text).has_value(), "any text parses");
  if (out.GoTests) {
    const auto& r = *out.GoTests;
    fuzz::require(!r.Tests.empty(), "a result holds a test");
    fuzz::require(r.Passed + r.Failed + r.Skipped == static_cast<std::int64_t>(r.Tests.size()),
                  "every test is counted once");
    for (const auto& t : r.Tests) {
      fuzz::require(t.Status == "pass" || t.Status == "fail" || t.Status == "skip", "a known status");
      fuzz::require(t.Status == "fail" || t.Message.empty(), "only failures carry output");
    }
  }
  fuzz::require(json::parse(ToJSON(out)).has_value(), "the target writes as JSON");
  return 0;
}
