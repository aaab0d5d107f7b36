#include "proxy/body_decode.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>


namespace brelvox::proxy {
namespace {

constexpr std::size_t kOutChunk = 64 << 10;

// Room for up to one more chunk of output, never past max + 1 bytes, so that
// an overflow by a single byte is still seen.
std::size_t grow(std::string& out, std::size_t max) {
  std::size_t limit = max == SIZE_MAX ? SIZE_MAX : max + 1;
  std::size_t room = std::min(kOutChunk, limit - out.size());
  std::size_t old = out.size();
  out.resize(old + room);
  return old;
}

struct ZstdDStreamFree {
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};

}  // namespace

bool hasGzipMagic(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

bool hasZstdMagic(std::string_view data) {
  return data.size() >= 4 && static_cast<unsigned char>(data[0]) == 0x28 &&
         static_cast<unsigned char>(data[1]) == 0xb5 && static_cast<unsigned char>(data[2]) == 0x2f &&
         static_cast<unsigned char>(data[3]) == 0xfd;
}

Result<std::string> decodeGzip(std::string_view data, std::size_t max) {
  if (!hasGzipMagic(data)) return failf("gzip: invalid header");
  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return failf("gzip: cannot initialise decoder");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);

  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t remaining = data.size();
  auto feed = [&] {
    // avail_in is 32 bits: hand large inputs over in pieces.
    if (zs.avail_in == 0 && remaining > 0) {
      auto n = static_cast<uInt>(std::min<std::size_t>(remaining, 1u << 30));
      zs.avail_in = n;
      remaining -= n;
    }
  };
  for (;;) {
    feed();
    if (out.size() > max) return fail(Error(kDecodedBodyTooLarge));
    std::size_t old = grow(out, max);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(out.size() - old);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      feed();
      if (zs.avail_in == 0) {
        if (out.size() > max) return fail(Error(kDecodedBodyTooLarge));
        return out;
      }
      // Another member must follow directly.
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (!hasGzipMagic(rest)) return failf("gzip: invalid header");
      if (inflateReset(&zs) != Z_OK) return failf("gzip: cannot reset decoder");
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // No progress possible. Output room is always offered, so the input
      // ended inside a member.
      if (zs.avail_in == 0 && remaining > 0) continue;
      return failf("gzip: unexpected EOF");
    }
    return failf("gzip: {}", zs.msg ? zs.msg : "invalid data");
  }
}

Result<std::string> decodeZstd(std::string_view data, std::size_t max) {
  if (data.empty()) return failf("zstd: unexpected EOF");
  std::unique_ptr<ZSTD_DStream, ZstdDStreamFree> ds(ZSTD_createDStream());
  if (!ds) return failf("zstd: cannot create decoder");
  if (ZSTD_isError(ZSTD_initDStream(ds.get()))) return failf("zstd: cannot initialise decoder");

  std::string out;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t last = 0;
  for (;;) {
    if (out.size() > max) return fail(Error(kDecodedBodyTooLarge));
    std::size_t old = grow(out, max);
    ZSTD_outBuffer ob{out.data() + old, out.size() - old, 0};
    last = ZSTD_decompressStream(ds.get(), &ob, &in);
    out.resize(old + ob.pos);
    if (ZSTD_isError(last)) return failf("zstd: {}", ZSTD_getErrorName(last));
    if (in.pos == in.size && ob.pos < ob.size) break;  // input used up and the decoder has flushed
  }
  // A non-zero hint at the end means a frame is still waiting for bytes.
  if (last != 0) return failf("zstd: unexpected EOF");
  if (out.size() > max) return fail(Error(kDecodedBodyTooLarge));
  return out;
}

DecodedBody decodeContentEncoding(std::string_view body, std::string_view encoding, std::size_t max) {
  Result<std::string> decoded = failf("not decoded");
  if (encoding == "gzip" && hasGzipMagic(body)) {
    decoded = decodeGzip(body, max);
  } else if (encoding == "zstd" && hasZstdMagic(body)) {
    decoded = decodeZstd(body, max);
  }
  if (!decoded) return {std::string(body), false};
  return {std::move(*decoded), true};
}

std::string gunzipForReading(std::string_view body, std::size_t max) {
  if (!hasGzipMagic(body)) return std::string(body);
  auto decoded = decodeGzip(body, max);
  if (!decoded) return std::string(body);
  return std::move(*decoded);
}

}  // namespace brelvox::proxy
