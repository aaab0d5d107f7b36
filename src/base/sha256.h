#pragma once
// SHA-256 digests as lower-case hexadecimal text.

#include <string>
#include <string_view>

namespace brelvox {

// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

}  // namespace brelvox
