#include "base/file_read.h"
#include "base/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace brelvox::dotenv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<std::vector<std::pair<std::string, std::string>>> run() {
    std::vector<std::pair<std::string, std::string>> out;
    while (pos_ < s_.size()) {
      skip_blanks_and_newlines();
      if (pos_ >= s_.size()) break;
      if (s_[pos_] == '#') {
        skip_to_line_end();
        continue;
      }
      auto entry = assignment();
      if (!entry) return fail(entry.error());
      out.push_back(std::move(*entry));
    }
    return out;
  }

 private:
  Error error(std::string_view what) const { return errorf("line {}: {}", line_, what); }

  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }
  void skip_blanks_and_newlines() {
    while (pos_ < s_.size() && (is_blank(s_[pos_]) || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      if (s_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }
  void skip_to_line_end() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }
  bool at_line_end() const { return pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r'; }

  // After a value: only blanks and an optional comment may remain on the line.
  Status end_of_line() {
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '#') skip_to_line_end();
    if (!at_line_end()) return fail(error("unexpected text after the value"));
    skip_to_line_end();
    return {};
  }

  Result<std::pair<std::string, std::string>> assignment() {
    if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && is_blank(s_[pos_ + 6])) {
      pos_ += 6;
      skip_blanks();
    }
    std::size_t start = pos_;
    if (pos_ >= s_.size() || !name_start(s_[pos_])) return fail(error("expected a variable name"));
    while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
    std::string name(s_.substr(start, pos_ - start));
    skip_blanks();
    if (pos_ >= s_.size() || s_[pos_] != '=') return fail(error(fmt::format("expected \"=\" after {}", name)));
    ++pos_;
    skip_blanks();
    std::string value;
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      char q = s_[pos_++];
      std::size_t open_line = line_;
      for (;;) {
        if (pos_ >= s_.size()) return fail(errorf("line {}: unterminated quoted value", open_line));
        char c = s_[pos_++];
        if (c == q) break;
        if (c == '\n') ++line_;
        if (q == '"' && c == '\\' && pos_ < s_.size()) {
          char e = s_[pos_++];
          switch (e) {
            case 'n': value.push_back('\n'); break;
            case 'r': value.push_back('\r'); break;
            case 't': value.push_back('\t'); break;
            case '\\': case '"': case '$': value.push_back(e); break;
            default:
              value.push_back('\\');
              value.push_back(e);
              if (e == '\n') ++line_;
          }
          continue;
        }
        value.push_back(c);
      }
      if (auto st = end_of_line(); !st) return fail(st.error());
    } else {
      std::size_t vstart = pos_;
      std::size_t vend = pos_;
      while (!at_line_end()) {
        // A comment starts at "#" after a blank (or at the very start).
        if (s_[pos_] == '#' && (pos_ == vstart || is_blank(s_[pos_ - 1]))) break;
        ++pos_;
        if (!is_blank(s_[pos_ - 1])) vend = pos_;
      }
      value = std::string(s_.substr(vstart, vend - vstart));
      skip_to_line_end();
    }
    return std::pair{std::move(name), std::move(value)};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> parse(std::string_view text) { return Parser(text).run(); }

Result<Loaded> load(const std::string& path, const RefuseFunc& refuse) {
  // Non-blocking, so that a FIFO named like the file cannot stall start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sys_error("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sys_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", path);
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) return failf("{} is larger than {} bytes", path, kMaxFileBytes);
  auto read = read_to_end(fd, path, kMaxFileBytes);
  if (!read) return fail(read.error());
  std::string& text = *read;
  if (text.size() > kMaxFileBytes) return failf("{} is larger than {} bytes", path, kMaxFileBytes);
  if (text.find('\0') != std::string::npos) return failf("{} contains a NUL byte", path);
  auto entries = parse(text);
  if (!entries) return fail(wrap(entries.error(), "parse {}", path));
  // The environment as it was before the file: a name repeated in the file
  // takes its last value, but never one that was set before.
  Loaded out;
  std::map<std::string, std::string> chosen;
  for (auto& [name, value] : *entries) {
    if (std::getenv(name.c_str()) != nullptr) continue;
    if (refuse && refuse(name, *entries)) {
      if (std::find(out.ignored.begin(), out.ignored.end(), name) == out.ignored.end()) out.ignored.push_back(name);
      continue;
    }
    if (!chosen.contains(name)) out.taken.push_back(name);
    chosen[name] = value;
  }
  for (const auto& [name, value] : chosen) ::setenv(name.c_str(), value.c_str(), 1);
  return out;
}

Status load(const std::string& path) {
  auto loaded = load(path, nullptr);
  if (!loaded) return fail(loaded.error());
  return {};
}

}  // namespace brelvox::dotenv
