#include "base/base64.h"

#include <array>
#include <cstdint>

namespace brelvox::base64 {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStdTable = make_table(kStd);

std::string encode_with(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Error illegal(std::size_t pos) { return errorf("illegal base64 data at input byte {}", pos); }

// Decodes groups of four symbols. With `padded`, the final group must be
// completed with '='; without, a short final group of 2 or 3 symbols is the
// tail and '=' is foreign.
Result<std::string> decode_with(std::string_view in, const Table& table, bool padded, bool skip_newlines) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int n = 0;              // symbols in the current group
  std::size_t pads = 0;   // '=' seen
  std::size_t group_start = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (skip_newlines && (c == '\n' || c == '\r')) continue;
    if (pads > 0) {
      // Only the rest of the padding may follow a '='.
      if (c != '=' || n + static_cast<int>(pads) >= 4) return fail(illegal(i));
      ++pads;
      continue;
    }
    if (c == '=' && padded) {
      if (n < 2) return fail(illegal(i));
      pads = 1;
      continue;
    }
    std::int8_t v = table[c];
    if (v < 0) return fail(illegal(i));
    if (n == 0) group_start = i;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  if (n == 0) return out;
  if (padded && n + static_cast<int>(pads) != 4) return fail(illegal(in.size()));
  if (n == 1) return fail(illegal(group_start));
  if (n == 2) {
    acc <<= 12;
    out += static_cast<char>(acc >> 16 & 0xFF);
  } else {
    acc <<= 6;
    out += static_cast<char>(acc >> 16 & 0xFF);
    out += static_cast<char>(acc >> 8 & 0xFF);
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStd, true); }
Result<std::string> decode(std::string_view text) { return decode_with(text, kStdTable, true, true); }
std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrl, false); }

}  // namespace brelvox::base64
