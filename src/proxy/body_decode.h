#pragma once
// Decoding of gzip and Zstandard bodies, with a cap on the decoded size so
// that a small compressed body cannot blow up into gigabytes in memory.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelvox::proxy {

// Default cap on a decoded body.
inline constexpr std::size_t kMaxDecodedBodySize = std::size_t{64} << 20;

// The decoded body would exceed its cap.
inline const Sentinel kDecodedBodyTooLarge{"decoded body too large"};

// The gzip member header: 1F 8B.
bool hasGzipMagic(std::string_view data);
// The Zstandard frame magic: 28 B5 2F FD.
bool hasZstdMagic(std::string_view data);

// Decodes a whole gzip stream, every member of a multi-member stream in turn.
// Anything after a member that is not another member, a truncated member or a
// bad checksum fails; so does output beyond max (kDecodedBodyTooLarge).
Result<std::string> decodeGzip(std::string_view data, std::size_t max = kMaxDecodedBodySize);

// Decodes a whole Zstandard stream with the decoder's default settings, every
// frame in turn (skippable frames are skipped). A truncated frame fails; so
// does output beyond max (kDecodedBodyTooLarge).
Result<std::string> decodeZstd(std::string_view data, std::size_t max = kMaxDecodedBodySize);

// What decodeContentEncoding made of a body.
struct DecodedBody {
  std::string bytes;     // the decoded bytes, or the body unchanged
  bool decoded = false;  // whether bytes are the decoded form
};

// A request body under its Content-Encoding value: exactly "gzip" with the
// gzip magic, or exactly "zstd" with the Zstandard magic, decoded whole.
// Any other value (a list of codings or another spelling included), a body
// without the expected leading bytes, or a failure (the cap included) gives
// the body unchanged, not decoded.
DecodedBody decodeContentEncoding(std::string_view body, std::string_view encoding,
                                  std::size_t max = kMaxDecodedBodySize);

// For reading a whole answer only: the body decoded when it starts with the
// gzip magic and decodes within max, else the body as it is.
std::string gunzipForReading(std::string_view body, std::size_t max = kMaxDecodedBodySize);

}  // namespace brelvox::proxy
