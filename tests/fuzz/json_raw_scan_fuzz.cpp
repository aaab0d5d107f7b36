// The raw-span scanner on arbitrary text: splitting an object into members
// or an array into elements refuses or gives spans that each hold one value
// the reader accepts, and the bracket scan never reads past the text.

#include "base/json.h"
#include "base/json_scan.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::setup(data, size);
  if (auto members = json::scan_members(text)) {
    for (const auto& m : *members) {
      fuzz::require(json::parse(m.raw).has_value(), "a member's span parses");
    }
  }
  if (auto elements = json::scan_elements(text)) {
    for (std::string_view e : *elements) fuzz::require(json::parse(e).has_value(), "an element's span parses");
  }
  const std::size_t start = json::skip_ws(text, 0);
  const std::size_t end = json::value_end(text, start);
  fuzz::require(end == std::string_view::npos || (end >= start && end <= text.size()), "a value ends inside the text");
  return 0;
}
