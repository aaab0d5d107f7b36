#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace brelvox {

namespace {

constexpr unsigned char kFixedHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff};

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_le32(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  return v;
}

// zlib counts in uInt: feed large buffers in pieces.
constexpr std::size_t kPiece = 1u << 30;

}  // namespace

Result<std::string> gzip_compress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return failf("gzip: deflate init failed");
  }
  std::string out(reinterpret_cast<const char*>(kFixedHeader), sizeof kFixedHeader);
  uLong crc = crc32(0, nullptr, 0);
  std::string_view rest = data;
  char buf[1 << 16];
  int rc = Z_OK;
  do {
    const std::size_t take = std::min(rest.size(), kPiece);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    zs.avail_in = static_cast<uInt>(take);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(take));
    rest.remove_prefix(take);
    const int flush = rest.empty() ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return failf("gzip: deflate failed");
      }
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (!rest.empty());
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return failf("gzip: deflate did not finish");
  put_le32(out, static_cast<std::uint32_t>(crc));
  put_le32(out, static_cast<std::uint32_t>(data.size() & 0xffffffffu));
  return out;
}

struct GzipReader::Impl {
  std::string_view bytes;
  std::size_t pos = 0;  // next unread compressed byte
  z_stream zs{};
  bool inited = false;
  bool stream_end = false;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  uLong crc = crc32(0, nullptr, 0);
  std::size_t trailing = 0;

  ~Impl() {
    if (inited) inflateEnd(&zs);
  }

  Status parse_header() {
    const std::string_view b = bytes;
    if (b.size() < 10 || static_cast<unsigned char>(b[0]) != 0x1f || static_cast<unsigned char>(b[1]) != 0x8b ||
        b[2] != 8) {
      return fail(ErrGzipHeader);
    }
    const unsigned flags = static_cast<unsigned char>(b[3]);
    if (flags & 0xe0) return fail(ErrGzipHeader);
    std::size_t p = 10;
    if (flags & 0x04) {  // FEXTRA
      if (b.size() < p + 2) return fail(ErrGzipHeader);
      const std::size_t xlen = static_cast<unsigned char>(b[p]) | (static_cast<unsigned char>(b[p + 1]) << 8);
      p += 2;
      if (b.size() < p + xlen) return fail(ErrGzipHeader);
      p += xlen;
    }
    for (unsigned bit : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: NUL-terminated
      if (!(flags & bit)) continue;
      const std::size_t end = b.find('\0', p);
      if (end == std::string_view::npos) return fail(ErrGzipHeader);
      p = end + 1;
    }
    if (flags & 0x02) {  // FHCRC: low 16 bits of the CRC-32 of the header
      if (b.size() < p + 2) return fail(ErrGzipHeader);
      const std::uint32_t want = static_cast<unsigned char>(b[p]) | (static_cast<unsigned char>(b[p + 1]) << 8);
      const std::uint32_t got =
          static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(p))) &
          0xffff;
      if (want != got) return fail(ErrGzipHeader);
      p += 2;
    }
    pos = p;
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail(ErrGzipHeader);
    inited = true;
    return {};
  }

  Result<std::size_t> inflate_some(char* buf, std::size_t n) {
    if (stream_end || n == 0) return std::size_t{0};
    // Never inflate more than one byte past the cap, whatever the caller asks.
    const std::uint64_t budget = limit >= total ? limit - total + 1 : 1;
    n = static_cast<std::size_t>(std::min<std::uint64_t>({n, kPiece, budget}));
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(n);
    while (zs.avail_out == static_cast<uInt>(n)) {
      if (zs.avail_in == 0) {
        const std::size_t take = std::min(bytes.size() - pos, kPiece);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + pos));
        zs.avail_in = static_cast<uInt>(take);
        pos += take;
      }
      const uInt before_in = zs.avail_in;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_end = true;
        break;
      }
      if (rc == Z_BUF_ERROR && before_in == 0) return fail(ErrGzipData);  // input ended early
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(ErrGzipData);
    }
    const std::size_t got = n - zs.avail_out;
    total += got;
    if (total > limit) return fail(ErrGzipInflateLimit);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got));
    return got;
  }
};

GzipReader::GzipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GzipReader::~GzipReader() = default;

Result<std::unique_ptr<GzipReader>> GzipReader::open(std::string_view bytes, std::uint64_t inflate_limit) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = bytes;
  impl->limit = inflate_limit;
  BRELVOX_TRY(impl->parse_header());
  return std::unique_ptr<GzipReader>(new GzipReader(std::move(impl)));
}

Result<std::size_t> GzipReader::read(char* buf, std::size_t n) { return impl_->inflate_some(buf, n); }

Status GzipReader::finish() {
  Impl& m = *impl_;
  char buf[1 << 16];
  while (!m.stream_end) {
    auto got = m.inflate_some(buf, sizeof buf);
    if (!got) {
      if (is(got.error(), ErrGzipInflateLimit)) return fail(got.error());
      return fail(ErrGzipTrailer);
    }
  }
  // Input handed to zlib but not consumed belongs to what follows the stream.
  const std::size_t after = m.pos - m.zs.avail_in;
  if (m.bytes.size() < after + 8) return fail(ErrGzipTrailer);
  const std::string_view trailer = m.bytes.substr(after, 8);
  if (get_le32(trailer) != static_cast<std::uint32_t>(m.crc) ||
      get_le32(trailer.substr(4)) != static_cast<std::uint32_t>(m.total & 0xffffffffu)) {
    return fail(ErrGzipTrailer);
  }
  m.trailing = m.bytes.size() - (after + 8);
  return {};
}

std::size_t GzipReader::trailing_bytes() const { return impl_->trailing; }

std::uint64_t GzipReader::inflated() const { return impl_->total; }

}  // namespace brelvox
