#include "safepath/safe_path.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "logging/logging.h"

namespace brelvox::safepath {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::For("safepath");
  return logger;
}

Error refusal(std::string_view detail) {
  return Error::with_sentinel(fmt::format("{}: {}", ErrTraversal.text, detail), ErrTraversal);
}

bool has_drive_prefix(std::string_view s) {
  if (s.size() < 2 || s[1] != ':') return false;
  char c = s[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool starts_with_separator(std::string_view s) { return !s.empty() && (s[0] == '/' || s[0] == '\\'); }

bool is_absolute(std::string_view cleaned) { return !cleaned.empty() && cleaned[0] == '/'; }

std::string join_clean(std::string_view base, std::string_view rel) {
  if (base.empty()) return Clean(rel);
  std::string joined(base);
  joined += '/';
  joined += rel;
  return Clean(joined);
}

bool inside(std::string_view cleaned_base, std::string_view resolved) {
  if (resolved == cleaned_base) return true;
  if (cleaned_base == ".") return !is_absolute(resolved);
  if (!cleaned_base.empty() && cleaned_base.back() == '/') return resolved.starts_with(cleaned_base);
  return resolved.size() > cleaned_base.size() && resolved.starts_with(cleaned_base) &&
         resolved[cleaned_base.size()] == '/';
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> Safe(std::string_view base, std::string_view untrusted) {
  if (untrusted.empty()) return fail(refusal("empty filename"));
  if (untrusted.find('\0') != std::string_view::npos) {
    log().warn("rejected null byte in path", {{"base", base}, {"path_len", untrusted.size()}});
    return fail(refusal("null byte in filename"));
  }
  if (starts_with_separator(untrusted) || has_drive_prefix(untrusted)) {
    log().warn("rejected absolute path", {{"base", base}, {"path", untrusted}});
    return fail(refusal(fmt::format("absolute path {}", quote(untrusted))));
  }
  const std::string cleaned = Clean(untrusted);
  if (is_absolute(cleaned)) {
    log().warn("rejected absolute path", {{"base", base}, {"path", untrusted}, {"cleaned", cleaned}});
    return fail(refusal(fmt::format("absolute path {}", quote(untrusted))));
  }
  if (cleaned == ".." || cleaned.starts_with("../")) {
    log().warn("rejected traversal path", {{"base", base}, {"path", untrusted}, {"cleaned", cleaned}});
    return fail(refusal(fmt::format("path escapes base directory {}", quote(untrusted))));
  }
  const std::string cleaned_base = Clean(base);
  std::string resolved = join_clean(base, cleaned);
  if (!inside(cleaned_base, resolved)) {
    log().warn("rejected escaped path", {{"base", base}, {"path", untrusted}, {"resolved", resolved}});
    return fail(refusal(fmt::format("resolved path escapes base {}", quote(untrusted))));
  }
  log().debug("path resolved", {{"base", base}, {"input", untrusted}, {"resolved", resolved}});
  return resolved;
}

Result<std::string> SafeName(std::string_view untrusted) {
  if (untrusted.empty()) return fail(refusal("empty filename"));
  if (untrusted.find('\0') != std::string_view::npos) {
    log().warn("rejected null byte in tar name", {{"path_len", untrusted.size()}});
    return fail(refusal("null byte in filename"));
  }
  auto absolute = [&] {
    log().warn("rejected absolute tar name", {{"path", untrusted}});
    return fail(refusal(fmt::format("absolute path {}", quote(untrusted))));
  };
  if (starts_with_separator(untrusted) || has_drive_prefix(untrusted)) return absolute();
  std::string slashed(untrusted);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string cleaned = Clean(slashed);
  if (is_absolute(cleaned)) return absolute();
  if (cleaned == ".." || cleaned.starts_with("../")) {
    log().warn("rejected traversal tar name", {{"path", untrusted}});
    return fail(refusal(fmt::format("path escapes base {}", quote(untrusted))));
  }
  return cleaned;
}

}  // namespace brelvox::safepath
