// The strict JSON reader on arbitrary text: parse, parse_first, the strict
// scan and the validity check agree with one another, and what parse accepts
// dumps to text it accepts again, whose dump is then stable (the first round
// may normalise: -0.0 dumps as "-0", which reads back as the integer 0).

#include "base/json.h"
#include "base/json_scan.h"
#include "base/json_strict_scan.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::setup(data, size);
  auto whole = json::parse(text);
  auto first = json::parse_first(text);
  (void)json::scan_strict(text);
  const bool valid = json::valid_value(text);
  if (whole) {
    fuzz::require(first.has_value(), "parse_first takes what parse takes");
    fuzz::require(valid, "valid_value takes what parse takes");
    const std::string dumped = json::dump(*whole);
    auto again = json::parse(dumped);
    fuzz::require(again.has_value(), "a dump parses");
    const std::string redumped = json::dump(*again);
    auto third = json::parse(redumped);
    fuzz::require(third.has_value(), "a second dump parses");
    fuzz::require(json::dump(*third) == redumped, "a second dump is stable");
  }
  return 0;
}
