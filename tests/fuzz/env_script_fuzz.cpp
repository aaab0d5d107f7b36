// The proxy environment scripts read back from arbitrary bytes: every pair
// has a name before its "=".

#include "client/proxy_env_scripts.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& [name, value] : client::readEnvScriptEntries(fuzz::setup(data, size))) {
    fuzz::require(!name.empty() && name.find('=') == std::string::npos, "a name before the first =");
  }
  return 0;
}
