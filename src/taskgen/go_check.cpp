#include "taskgen/go_check.h"

#include <stdlib.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/process.h"
#include "base/quote.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "safepath/contained_files.h"
#include "safepath/safe_path.h"
#include "taskgen/taskgen_log.h"

namespace brelvox::taskgen {
namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t sep = name.find_first_of("/\\");
    parts.push_back(name.substr(0, sep));
    if (sep == std::string_view::npos) return parts;
    name.remove_prefix(sep + 1);
  }
}

bool moduleFileName(std::string_view part) {
  return equal_fold_ascii(part, "go.mod") || equal_fold_ascii(part, "go.sum") || equal_fold_ascii(part, "go.work");
}

// Endings of the files the go tool hands to a C compiler, an assembler, SWIG
// or the linker when it builds a package.
bool foreignSourceName(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kEndings = {
      ".c",   ".cc",  ".cpp", ".cxx", ".h", ".hh",  ".hpp",  ".hxx",     ".m",    ".s",
      ".S",   ".sx",  ".f",   ".F",   ".for", ".f90", ".swig", ".swigcxx", ".syso"};
  for (auto ending : kEndings) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

// Why the answer's files may not be put through the tool at all; empty when
// they may.
std::string refusal(const std::map<std::string, std::string>& files) {
  for (const auto& [name, text] : files) {
    auto clean = safepath::SafeName(name);
    if (!clean || *clean == "." || !safepath::Safe("/check", name)) {
      return fmt::format("{}: a generated test file name must be a relative path inside the test directory",
                         quote(name));
    }
    for (auto part : components(name)) {
      if (moduleFileName(part)) {
        return fmt::format("{}: generated tests must not include go.mod, go.sum or go.work; the module is made "
                           "by the check",
                           quote(name));
      }
    }
    if (foreignSourceName(*clean)) {
      return fmt::format("{}: generated tests must be Go files; C, assembly and object files are not accepted",
                         quote(name));
    }
    if (importsCgo(text)) {
      return fmt::format("{}: generated tests must not use cgo (import \"C\")", quote(name));
    }
  }
  return {};
}

// The environment the tool runs model code in.
std::vector<std::string> goEnvironment() {
  std::vector<std::string> env;
  for (auto& entry : current_environ()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name.starts_with("AI_") || name.ends_with("_API_KEY")) continue;
    env.push_back(std::move(entry));
  }
  env_set(env, "GOTOOLCHAIN", "local");
  env_set(env, "GOPROXY", "off");
  env_set(env, "GOFLAGS", "-mod=mod");
  env_set(env, "GOWORK", "off");
  env_set(env, "CGO_ENABLED", "0");
  return env;
}

Result<std::string> makeTempDir() {
  std::error_code ec;
  auto root = fs::temp_directory_path(ec);
  if (ec) root = "/tmp";
  std::string pattern = (root / "testgen-validate-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(sys_error("mkdtemp", pattern, errno));
  return pattern;
}

struct TempDir {
  std::string path;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Status writeUnder(const std::string& root, const std::string& name, const std::string& text) {
  auto joined = safepath::Safe(root, name);
  if (!joined) return fail(joined.error());
  auto rel = fs::path(*joined).lexically_relative(root);
  BRELVOX_TRY(safepath::MakeDirsUnder(root, rel.parent_path(), 0755));
  return safepath::WriteFileNoFollow(*joined, text, 0644);
}

// Go source tokens, as far as an import declaration needs them.
class goTokens {
 public:
  enum class Kind { End, Ident, String, Other };
  struct Token {
    Kind kind = Kind::End;
    std::string text;  // identifier, unquoted string, or the punctuation
  };

  explicit goTokens(std::string_view src) : s_(src) {}

  Token next() {
    skipSpaceAndComments();
    if (i_ >= s_.size()) return {};
    const char c = s_[i_];
    if (identByte(c)) {
      const std::size_t start = i_;
      while (i_ < s_.size() && (identByte(s_[i_]) || digit(s_[i_]))) ++i_;
      return {Kind::Ident, std::string(s_.substr(start, i_ - start))};
    }
    if (c == '`') {
      const std::size_t end = s_.find('`', i_ + 1);
      std::string raw(s_.substr(i_ + 1, end == std::string_view::npos ? std::string_view::npos : end - i_ - 1));
      std::erase(raw, '\r');
      i_ = end == std::string_view::npos ? s_.size() : end + 1;
      return {Kind::String, std::move(raw)};
    }
    if (c == '"' || c == '\'') return quoted(c);
    ++i_;
    return {Kind::Other, std::string(1, c)};
  }

 private:
  static bool identByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void skipSpaceAndComments() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';') {
        ++i_;
      } else if (s_.substr(i_, 2) == "//") {
        const std::size_t nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (s_.substr(i_, 2) == "/*") {
        const std::size_t end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // An interpreted string or rune literal, unquoted the way Go does.
  Token quoted(char quote) {
    std::string out;
    ++i_;
    while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\n') {
      if (s_[i_] != '\\' || i_ + 1 >= s_.size()) {
        out += s_[i_++];
        continue;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      std::size_t digits = 0;
      int base = 16;
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': digits = 2; break;
        case 'u': digits = 4; break;
        case 'U': digits = 8; break;
        default:
          if (e >= '0' && e <= '7') {
            --i_;
            digits = 3;
            base = 8;
          } else {
            out += e;  // \\, \", \'
          }
      }
      if (digits == 0) continue;
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < digits && i_ < s_.size(); ++k, ++i_) {
        const int d = hexValue(s_[i_]);
        if (d < 0 || d >= base) break;
        v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
      }
      if (e == 'u' || e == 'U') {
        append_utf8(out, static_cast<char32_t>(v));
      } else {
        out += static_cast<char>(v & 0xFF);
      }
    }
    if (i_ < s_.size() && s_[i_] == quote) ++i_;
    return {Kind::String, std::move(out)};
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool startsWithDiagnostic(std::string_view line, const std::vector<std::string>& names) {
  if (line.starts_with("vet: ")) line.remove_prefix(5);
  if (line.starts_with("./")) line.remove_prefix(2);
  for (const auto& name : names) {
    if (line.size() > name.size() + 1 && line.starts_with(name) && line[name.size()] == ':' &&
        line[name.size() + 1] >= '0' && line[name.size() + 1] <= '9') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool importsCgo(std::string_view source) {
  using Kind = goTokens::Kind;
  goTokens tokens(source);
  for (auto t = tokens.next(); t.kind != Kind::End; t = tokens.next()) {
    if (t.kind != Kind::Ident || t.text != "import") continue;
    auto item = tokens.next();
    if (item.kind == Kind::Other && item.text == "(") {
      // Every path of the group until its closing parenthesis.
      for (item = tokens.next(); item.kind != Kind::End && !(item.kind == Kind::Other && item.text == ")");
           item = tokens.next()) {
        if (item.kind == Kind::String && item.text == "C") return true;
      }
      continue;
    }
    // A single import, perhaps named ("x", ".", "_").
    if (item.kind == Kind::Ident || (item.kind == Kind::Other && item.text == ".")) item = tokens.next();
    if (item.kind == Kind::String && item.text == "C") return true;
  }
  return false;
}

std::string goDiagnosticsAbout(std::string_view output, const std::vector<std::string>& names) {
  std::string kept;
  bool continuing = false;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t nl = output.find('\n', start);
    const std::string_view line =
        output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? output.size() : nl + 1;
    if (startsWithDiagnostic(line, names)) {
      continuing = true;
    } else if (!(continuing && line.starts_with('\t'))) {
      continuing = false;
      continue;
    }
    kept += line;
    kept += '\n';
  }
  return kept;
}

Result<std::string> validateGoTests(const Context& ctx, const std::map<std::string, std::string>& files) {
  if (auto refused = refusal(files); !refused.empty()) return refused;

  auto goPath = look_path("go");
  if (!goPath) {
    log().debug("go tool not found for test validation", {{"error", goPath.error()}});
    return std::string();
  }
  auto dir = makeTempDir();
  if (!dir) {
    log().warn("failed to create temp dir for test validation", {{"error", dir.error()}});
    return std::string();
  }
  TempDir cleanup{*dir};

  const auto env = goEnvironment();
  auto run = [&](std::vector<std::string> args) -> Result<ProcessOutput> {
    args.insert(args.begin(), *goPath);
    ProcessSpec process{.argv = std::move(args), .env = env, .dir = *dir, .out = Stdio::pipe(), .err = Stdio::to_stdout()};
    return run_capture(ctx, std::move(process));
  };

  // The module is made while the directory is still empty: a failure here is
  // the tool's own, never the answer's.
  auto init = run({"mod", "init", "apitest"});
  if (auto err = ctx.err()) return fail(*err);
  if (!init || init->exit_code != 0) {
    log().debug("go mod init failed during validation",
                {{"error", init ? errorf("exit status {}", init->exit_code) : init.error()}});
    return std::string();
  }

  std::vector<std::string> names;
  for (const auto& [name, text] : files) {
    if (auto st = writeUnder(*dir, name, text); !st) {
      log().warn("failed to write test file for validation", {{"error", st.error()}});
      return fmt::format("{}: the file cannot be written into the test module (does another file's name use it "
                         "as a directory?)",
                         quote(name));
    }
    names.push_back(*safepath::SafeName(name));
  }

  // Its outcome shows in go vet: a module it could not resolve fails there.
  (void)run({"mod", "tidy"});
  if (auto err = ctx.err()) return fail(*err);
  auto vet = run({"vet", "./..."});
  if (auto err = ctx.err()) return fail(*err);
  if (!vet) {
    log().warn("go vet could not run during validation", {{"error", vet.error()}});
    return std::string();
  }
  if (vet->exit_code == 0) return std::string();
  std::string complaint = goDiagnosticsAbout(vet->out, names);
  if (complaint.empty()) {
    complaint = "go vet failed without a diagnostic about the generated files; check that they form one Go test "
                "package in package apitest\n";
  }
  if (complaint.size() > kGoComplaintBytes) complaint.resize(kGoComplaintBytes);
  return complaint;
}

}  // namespace brelvox::taskgen
