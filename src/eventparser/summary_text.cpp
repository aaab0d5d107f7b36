#include "eventparser/summary_text.h"

#include "base/text.h"
#include "safepath/safe_path.h"

namespace brelvox::eventparser {
namespace {

// The last element of a slash-separated path, trailing slashes ignored; "."
// for an empty path and "/" for one of slashes only.
std::string base_name(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// Everything before the last element, cleaned.
std::string dir_name(std::string_view p) {
  auto slash = p.rfind('/');
  return safepath::Clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

}  // namespace

std::string truncate(std::string_view s, std::size_t max_len) {
  std::size_t cut = 0;  // bytes of the first max_len characters
  for (std::size_t count = 0; cut < s.size() && count < max_len; ++count) cut += decode_rune(s.substr(cut)).size;
  if (cut >= s.size()) return std::string(s);
  std::string out;
  out.reserve(cut + 3);
  for (std::size_t i = 0; i < cut;) {
    DecodedRune r = decode_rune(s.substr(i));
    append_utf8(out, r.rune);
    i += r.size;
  }
  out += "...";
  return out;
}

std::string shortenPath(std::string_view fp) {
  std::string base = base_name(fp);
  std::string parent = base_name(dir_name(fp));
  if (parent == "." || parent == "/") return base;
  return ".../" + parent + "/" + base;
}

}  // namespace brelvox::eventparser
