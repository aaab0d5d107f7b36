// The raw-span scanner on arbitrary text: splitting an object into members
// or an array into elements refuses or gives spans that each hold one value
// the reader accepts, and the bracket scan never reads past the text. Finding
// members without building the document picks what the document reader picks
// on the parsed object.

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
  static constexpr std::string_view kNames[] = {"a", "B", "choices"};
  auto found = json::find_members(text, kNames, "", json::kDefaultMaxBytes);
  auto doc = json::parse(text);
  if (found && doc) {
    auto reader = json::ObjectReader::open(*doc);
    fuzz::require(reader.has_value(), "what find_members reads as an object the reader opens");
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const json::Value* want = reader->find(kNames[i]);
      fuzz::require(want != nullptr == (*found)[i].has_value(), "the same member is present");
      if (want) fuzz::require(json::parse(*(*found)[i]).value() == *want, "the same member is picked");
    }
  }
  (void)json::for_each_element(
      text, [&](std::string_view e) -> Status {
        fuzz::require(json::parse(e).has_value(), "a streamed element parses");
        return {};
      },
      json::kDefaultMaxBytes);
  const std::size_t start = json::skip_ws(text, 0);
  const std::size_t end = json::value_end(text, start);
  fuzz::require(end == std::string_view::npos || (end >= start && end <= text.size()), "a value ends inside the text");
  return 0;
}
