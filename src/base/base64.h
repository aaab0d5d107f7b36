#pragma once
// Base64 text: the standard alphabet with padding (file contents on the wire)
// and the URL-safe alphabet without padding (tokens, identifiers).

#include <string>
#include <string_view>

#include "base/error.h"

namespace brelvox::base64 {

// Standard alphabet, padded with '='.
std::string encode(std::string_view bytes);
// Standard alphabet; padding is required. Line feeds and carriage returns are
// ignored (as MIME-wrapped input has them); any other foreign byte, a missing
// or misplaced '=' fails with "illegal base64 data at input byte N".
Result<std::string> decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), no padding.
std::string encode_url(std::string_view bytes);

}  // namespace brelvox::base64
