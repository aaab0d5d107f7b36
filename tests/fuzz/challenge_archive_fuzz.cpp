// The archive reader on arbitrary bytes, under every layout and under tight
// and default limits: it must refuse or accept, never crash, hang or inflate
// past the limits. The input is read both as the archive itself and as the
// tar inside one (compressed here, as a fuzzer cannot forge gzip's checksum),
// so that the checks on members, paths and sizes see arbitrary tar content.

#include <initializer_list>
#include <string>

#include "base/gzip.h"
#include "challenge/archive.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;
using namespace brelvox::challenge;

namespace {

void validate_all(std::string_view bytes) {
  const ArchiveLimits tight{.max_compressed_bytes = 1 << 16, .max_expanded_bytes = 1 << 18, .max_file_bytes = 1 << 16,
                            .max_files = 8, .max_path_depth = 4, .max_expansion_ratio = 50};
  for (const ArchiveLimits& limits : {DefaultArchiveLimits(), tight}) {
    (void)ValidateChallengeBundle(bytes, limits, "");
    (void)ValidateSubmissionArchive(bytes, limits, "");
    (void)validateArchive(bytes, limits, archivePurpose::archiveHiddenTests);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::setup(data, size);
  validate_all(bytes);
  if (auto packed = gzip_compress(bytes)) validate_all(*packed);
  return 0;
}
