#pragma once
// What the fuzz targets share: logging silenced (the libraries log what they
// refuse, and a fuzzer feeds them little else), the input as text, and a
// check whose failure is a finding like a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "logging/logging.h"

namespace brelvox::fuzz {

inline std::string_view setup(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logging::SetupClient(false, logging::discard_writer());
    return true;
  }();
  (void)quiet;
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with what broke when cond is false.
inline void require(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace brelvox::fuzz
