// The tar reader on arbitrary bytes (the archives' inner layer, with no
// gzip around it): members are read or the archive refused, and no member
// hands out more data than its header declares.

#include <algorithm>

#include "base/gzip.h"
#include "base/tar.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;

namespace {

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource src(fuzz::setup(data, size));
  TarReader reader(src);
  TarHeader header;
  char buf[4096];
  for (;;) {
    auto more = reader.next(header);
    if (!more || !*more) break;
    std::uint64_t got = 0;
    for (;;) {
      auto n = reader.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    fuzz::require(header.size >= 0 || got == 0, "no data for a negative size");
    fuzz::require(header.size < 0 || got <= static_cast<std::uint64_t>(header.size), "no more data than declared");
  }
  return 0;
}
