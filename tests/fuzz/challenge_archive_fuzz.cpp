// The archive reader on arbitrary bytes, under every layout and under tight
// and default limits: it must refuse or accept, never crash, hang or inflate
// past the limits.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "challenge/archive.h"
#include "logging/logging.h"

using namespace brelvox;
using namespace brelvox::challenge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logging::SetupClient(false, logging::discard_writer());
    return true;
  }();
  (void)quiet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ArchiveLimits tight{.max_compressed_bytes = 1 << 16, .max_expanded_bytes = 1 << 18, .max_file_bytes = 1 << 16,
                      .max_files = 8, .max_path_depth = 4, .max_expansion_ratio = 50};
  for (const ArchiveLimits& limits : {DefaultArchiveLimits(), tight}) {
    (void)ValidateChallengeBundle(bytes, limits, "");
    (void)ValidateSubmissionArchive(bytes, limits, "");
    (void)validateArchive(bytes, limits, archivePurpose::archiveHiddenTests);
  }
  return 0;
}
