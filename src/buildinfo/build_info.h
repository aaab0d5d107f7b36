#pragma once
// The three values fixed when the program is built; read-only at run time.

#include <string_view>

namespace brelvox::buildinfo {

extern const std::string_view Version;
extern const std::string_view Commit;
extern const std::string_view Build;
// Base64 of the Ed25519 key that signs release files; empty when the build
// carries none.
extern const std::string_view ReleasePublicKey;

struct Info {
  std::string_view version;
  std::string_view commit;
  std::string_view build;
};

inline Info current() { return Info{Version, Commit, Build}; }

}  // namespace brelvox::buildinfo
