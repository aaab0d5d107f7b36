// ".env" text on arbitrary bytes: parsed or refused whole, and every name it
// gives is letters, digits, "_" and "." not starting with a digit.

#include "base/dotenv.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;

namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = dotenv::parse(fuzz::setup(data, size));
  if (!entries) return 0;
  for (const auto& entry : *entries) fuzz::require(valid_name(entry.first), "a valid name");
  return 0;
}
