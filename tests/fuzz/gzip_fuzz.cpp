// The gzip reader on arbitrary bytes: a member is inflated within the limit
// or refused, and what gzip_compress makes of the input reads back as the
// input.

#include <optional>
#include <string>

#include "base/gzip.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;

namespace {

constexpr std::uint64_t kLimit = 1 << 20;

// The whole member inflated, or nothing on a refusal.
std::optional<std::string> inflate_all(std::string_view bytes) {
  auto reader = GzipReader::open(bytes, kLimit);
  if (!reader) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*reader)->read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(buf, *n);
    fuzz::require((*reader)->inflated() <= kLimit, "inflating stops at the limit");
  }
  if (!(*reader)->finish()) return std::nullopt;
  fuzz::require((*reader)->trailing_bytes() < bytes.size(), "trailing bytes lie after the member");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::setup(data, size);
  (void)inflate_all(bytes);
  auto packed = gzip_compress(bytes);
  fuzz::require(packed.has_value(), "any input compresses");
  fuzz::require(inflate_all(*packed) == std::string(bytes), "a compressed input reads back whole");
  return 0;
}
