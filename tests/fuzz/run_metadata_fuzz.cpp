// The run metadata file's text on arbitrary bytes: read strictly or refused.

#include "client/run_metadata_file.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)client::DecodeRunMetadataConfig(fuzz::setup(data, size));
  return 0;
}
