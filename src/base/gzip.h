#pragma once
// Gzip framing (RFC 1952) over zlib's raw deflate: a writer with a fixed,
// reproducible header, and a reader of exactly one member that checks the
// trailer itself and can tell header, data, trailer and trailing-byte faults
// apart, with a cap on what it will inflate.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelvox {

// A source of bytes read in pieces; read() gives 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// One gzip member of data: header 1f 8b 08 00 00000000 02 ff (no name, time
// 0, maximum compression, unknown OS), deflate at level 9, CRC-32 and length
// trailer, nothing after it. The same data always gives the same bytes.
Result<std::string> gzip_compress(std::string_view data);

// The reader's faults, found with is().
inline const Sentinel ErrGzipHeader{"gzip: invalid header"};
inline const Sentinel ErrGzipData{"gzip: invalid compressed data"};
inline const Sentinel ErrGzipTrailer{"gzip: invalid trailer"};
inline const Sentinel ErrGzipInflateLimit{"gzip: inflated data exceeds the limit"};

// Reads the one member at the start of `bytes` (which must outlive it).
class GzipReader : public ByteSource {
 public:
  // Parses the header (ErrGzipHeader). Inflating more than `inflate_limit`
  // bytes in all fails with ErrGzipInflateLimit.
  static Result<std::unique_ptr<GzipReader>> open(std::string_view bytes, std::uint64_t inflate_limit);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Inflated data; 0 at the end of the deflate stream. ErrGzipData for
  // corrupt or cut-off data.
  Result<std::size_t> read(char* buf, std::size_t n) override;

  // Inflates and discards the rest of the member, then checks the CRC-32 and
  // length of the trailer (ErrGzipTrailer for a fault anywhere in it).
  Status finish();
  // After finish(): bytes of `bytes` that follow the member.
  std::size_t trailing_bytes() const;
  // Inflated bytes so far.
  std::uint64_t inflated() const;

 private:
  struct Impl;
  explicit GzipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelvox
