#include "base/tar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

namespace brelvox {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::int64_t kMaxExtension = 1 << 20;  // a pax header or GNU long name

using Block = std::array<char, kBlock>;

// Header field offsets and lengths.
struct Field {
  std::size_t off, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChksum{148, 8}, kType{156, 1}, kMagic{257, 6}, kVersion{263, 2}, kDevMajor{329, 8}, kDevMinor{337, 8},
    kPrefix{345, 155};

std::string_view field(const Block& b, Field f) { return {b.data() + f.off, f.len}; }

// Up to the first NUL.
std::string c_string(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

void put_octal(Block& b, Field f, std::uint64_t v) {
  // len-1 digits with leading zeros, then NUL.
  for (std::size_t i = f.len - 1; i-- > 0;) {
    b[f.off + i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  b[f.off + f.len - 1] = '\0';
}

void put_string(Block& b, Field f, std::string_view s) {
  std::memcpy(b.data() + f.off, s.data(), std::min(s.size(), f.len));
}

void put_checksum(Block& b) {
  std::memset(b.data() + kChksum.off, ' ', kChksum.len);
  std::uint64_t sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  // Six digits, NUL, space.
  for (std::size_t i = 6; i-- > 0;) {
    b[kChksum.off + i] = static_cast<char>('0' + (sum & 7));
    sum >>= 3;
  }
  b[kChksum.off + 6] = '\0';
  b[kChksum.off + 7] = ' ';
}

Block ustar_header(std::string_view name, char type, unsigned mode, std::uint64_t size) {
  Block b{};
  put_string(b, kName, name);
  put_octal(b, kMode, mode);
  put_octal(b, kUid, 0);
  put_octal(b, kGid, 0);
  put_octal(b, kSize, size);
  put_octal(b, kMtime, 0);
  b[kType.off] = type;
  put_string(b, kMagic, std::string_view("ustar\0", 6));
  put_string(b, kVersion, "00");
  put_octal(b, kDevMajor, 0);
  put_octal(b, kDevMinor, 0);
  put_checksum(b);
  return b;
}

bool plain_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
}

// One pax record: "<len> key=value\n", len counting the whole record.
std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;
  std::size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) len = std::to_string(len).size() + rest;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

void pad(std::string& out) { out.append((kBlock - out.size() % kBlock) % kBlock, '\0'); }

Result<std::int64_t> parse_octal(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  if (ec != std::errc() || p != s.data() + s.size() || v > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(ErrTarHeader);
  }
  return static_cast<std::int64_t>(v);
}

// Octal, or base-256 (two's complement, high bit set) as GNU tar writes
// large and negative numbers.
Result<std::int64_t> parse_numeric(std::string_view s) {
  if (s.empty() || !(static_cast<unsigned char>(s[0]) & 0x80)) return parse_octal(s);
  const unsigned char inv = (static_cast<unsigned char>(s[0]) & 0x40) ? 0xff : 0x00;
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]) ^ inv;
    if (i == 0) c &= 0x7f;
    if (x >> 56) return fail(ErrTarHeader);
    x = (x << 8) | c;
  }
  if (x >> 63) return fail(ErrTarHeader);
  return inv ? ~static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
}

bool zero_block(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

bool checksum_ok(const Block& b) {
  auto want = parse_octal(field(b, kChksum));
  if (!want) return false;
  std::int64_t unsigned_sum = 0, signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChksum.off && i < kChksum.off + kChksum.len;
    const char c = in_field ? ' ' : b[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *want == unsigned_sum || *want == signed_sum;
}

bool header_only(char type) { return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6'; }

struct PaxState {
  std::optional<std::string> path;
  std::optional<std::int64_t> size;
  bool sparse = false;
};

Status parse_pax(std::string_view data, PaxState& st) {
  while (!data.empty()) {
    const std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return fail(ErrTarHeader);
    std::size_t len = 0;
    auto [p, ec] = std::from_chars(data.data(), data.data() + sp, len);
    if (ec != std::errc() || p != data.data() + sp || len <= sp + 1 || len > data.size() || data[len - 1] != '\n') {
      return fail(ErrTarHeader);
    }
    const std::string_view rec = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    const std::size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail(ErrTarHeader);
    const std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      if (value.find('\0') != std::string_view::npos) return fail(ErrTarHeader);
      st.path = std::string(value);
    } else if (key == "size") {
      std::int64_t n = 0;
      auto [q, ec2] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec2 != std::errc() || q != value.data() + value.size() || n < 0) return fail(ErrTarHeader);
      st.size = n;
    } else if (key.starts_with("GNU.sparse.")) {
      st.sparse = true;
    }
  }
  return {};
}

}  // namespace

Status TarWriter::add_directory(std::string_view name) {
  if (name.size() > kName.len || !plain_ascii(name)) return failf("tar: directory name does not fit a ustar header");
  const Block b = ustar_header(name, '5', 0755, 0);
  out_.append(b.data(), b.size());
  return {};
}

void TarWriter::add_file(std::string_view name, std::string_view data) {
  if (name.size() > kName.len || !plain_ascii(name)) {
    const std::string records = pax_record("path", name);
    // A fixed name, so that equal inputs give equal archives.
    const Block x = ustar_header("././@PaxHeader", 'x', 0644, records.size());
    out_.append(x.data(), x.size());
    out_ += records;
    pad(out_);
    std::string ascii;
    for (char c : name) {
      if (c > 0 && static_cast<unsigned char>(c) < 0x80) ascii.push_back(c);
    }
    if (ascii.size() > kName.len) ascii.resize(kName.len);
    const Block b = ustar_header(ascii, '0', 0644, data.size());
    out_.append(b.data(), b.size());
  } else {
    const Block b = ustar_header(name, '0', 0644, data.size());
    out_.append(b.data(), b.size());
  }
  out_.append(data);
  pad(out_);
}

std::string TarWriter::finish() {
  out_.append(2 * kBlock, '\0');
  return std::move(out_);
}

Status TarReader::read_full(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = src_.read(buf + got, n - got);
    if (!r) return fail(r.error());
    if (*r == 0) return fail(ErrTarTruncated);
    got += *r;
  }
  return {};
}

Status TarReader::skip(std::uint64_t n) {
  char buf[8192];
  while (n > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
    BRELVOX_TRY(read_full(buf, take));
    n -= take;
  }
  return {};
}

Result<std::string> TarReader::read_extension(std::int64_t size) {
  if (size < 0 || size > kMaxExtension) return fail(ErrTarHeader);
  std::string data(static_cast<std::size_t>(size), '\0');
  BRELVOX_TRY(read_full(data.data(), data.size()));
  BRELVOX_TRY(skip((kBlock - static_cast<std::size_t>(size) % kBlock) % kBlock));
  return data;
}

Result<bool> TarReader::next(TarHeader& out) {
  if (done_) return false;
  BRELVOX_TRY(skip(remaining_ + padding_));
  remaining_ = padding_ = 0;
  PaxState pax;
  std::optional<std::string> long_name;
  for (;;) {
    Block b;
    // The end of the source on a block boundary ends the archive.
    auto first = src_.read(b.data(), kBlock);
    if (!first) return fail(first.error());
    if (*first == 0) {
      done_ = true;
      return false;
    }
    BRELVOX_TRY(read_full(b.data() + *first, kBlock - *first));
    if (zero_block(b)) {
      auto second = src_.read(b.data(), kBlock);
      if (!second) return fail(second.error());
      if (*second != 0) {
        BRELVOX_TRY(read_full(b.data() + *second, kBlock - *second));
        if (!zero_block(b)) return fail(ErrTarHeader);
      }
      done_ = true;
      return false;
    }
    if (!checksum_ok(b)) return fail(ErrTarHeader);
    auto size = parse_numeric(field(b, kSize));
    if (!size) return fail(size.error());
    for (Field f : {kMode, kUid, kGid, kMtime}) {
      if (auto n = parse_numeric(field(b, f)); !n) return fail(n.error());
    }
    const char type = b[kType.off];
    if (type == 'x') {
      auto data = read_extension(*size);
      if (!data) return fail(data.error());
      BRELVOX_TRY(parse_pax(*data, pax));
      continue;
    }
    if (type == 'L' || type == 'K') {
      auto data = read_extension(*size);
      if (!data) return fail(data.error());
      if (type == 'L') long_name = c_string(*data);
      continue;
    }
    std::string name = c_string(field(b, kName));
    const std::string_view magic = field(b, kMagic);
    if (magic == std::string_view("ustar\0", 6)) {
      const std::string prefix = c_string(field(b, kPrefix));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (long_name) name = *long_name;
    if (pax.path) name = *pax.path;
    // The old NUL type names a directory by a trailing slash.
    out.type = (type == '\0' && name.ends_with('/')) ? '5' : type;
    out.name = std::move(name);
    out.size = pax.size ? *pax.size : *size;
    out.sparse = pax.sparse || type == 'S';
    if (out.size >= 0 && !header_only(out.type)) {
      remaining_ = static_cast<std::uint64_t>(out.size);
      padding_ = (kBlock - remaining_ % kBlock) % kBlock;
    }
    return true;
  }
}

Result<std::size_t> TarReader::read(char* buf, std::size_t n) {
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  if (n == 0) return std::size_t{0};
  auto got = src_.read(buf, n);
  if (!got) return fail(got.error());
  if (*got == 0) return fail(ErrTarTruncated);
  remaining_ -= *got;
  return *got;
}

}  // namespace brelvox
