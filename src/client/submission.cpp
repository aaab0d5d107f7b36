#include "client/submission.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/file_read.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "logging/logging.h"
#include "safepath/safe_path.h"

namespace brelvox::client {
namespace {

constexpr std::size_t maxSniffSize = 512;
constexpr std::array<std::string_view, 3> excludedDirs = {"node_modules", "vendor", "__pycache__"};

constexpr std::string_view kNoEntrypoint =
    "submission validation: runner cannot find a supported root-level entrypoint in workspace/src; add go.mod or "
    "*.go, package.json with scripts.start, index.js/main.js, index.html, composer.json or *.php, or main.py";

// ---- content sniffing (the WHATWG MIME sniffing signatures) ----

enum class Sniff { NoMatch, Text, Other };

bool is_ws(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// "<TAG" followed by a blank or '>', after leading white space, letters
// compared without case.
Sniff html_sig(std::string_view d, std::string_view tag) {
  if (d.size() < tag.size() + 1) return Sniff::NoMatch;
  if (!equal_fold_ascii(d.substr(0, tag.size()), tag)) return Sniff::NoMatch;
  char next = d[tag.size()];
  return (next == ' ' || next == '>') ? Sniff::Text : Sniff::NoMatch;
}

bool masked(std::string_view d, std::string_view mask, std::string_view pat) {
  if (d.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
  std::uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

Sniff sniff(std::string_view data) {
  using namespace std::string_view_literals;
  std::size_t first = 0;
  while (first < data.size() && is_ws(static_cast<unsigned char>(data[first]))) ++first;
  const std::string_view trimmed = data.substr(first);

  for (auto tag : {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv,
                   "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv}) {
    if (html_sig(trimmed, tag) == Sniff::Text) return Sniff::Text;
  }
  if (trimmed.starts_with("<?xml")) return Sniff::Text;
  if (data.starts_with("%PDF-") || data.starts_with("%!PS-Adobe-")) return Sniff::Other;
  // Byte-order marks.
  if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv) || masked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv) ||
      masked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) {
    return Sniff::Text;
  }
  // Images, audio, video, fonts, archives, wasm.
  for (auto prefix : {"\x00\x00\x01\x00"sv, "\x00\x00\x02\x00"sv, "BM"sv, "GIF87a"sv, "GIF89a"sv,
                      "\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xD8\xFF"sv}) {
    if (data.starts_with(prefix)) return Sniff::Other;
  }
  constexpr auto riff_mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv) ||
      masked(data, "\xFF\xFF\xFF\xFF"sv, ".snd"sv) || masked(data, riff_mask, "FORM\x00\x00\x00\x00" "AIFF"sv) ||
      masked(data, "\xFF\xFF\xFF"sv, "ID3"sv) || masked(data, "\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv) ||
      masked(data, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv) ||
      masked(data, riff_mask, "RIFF\x00\x00\x00\x00" "AVI "sv) || masked(data, riff_mask, "RIFF\x00\x00\x00\x00WAVE"sv) ||
      mp4(data) || data.starts_with("\x1A\x45\xDF\xA3"sv)) {
    return Sniff::Other;
  }
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return Sniff::Other;  // embedded OpenType
  for (auto prefix : {"\x00\x01\x00\x00"sv, "OTTO"sv, "ttcf"sv, "wOFF"sv, "wOF2"sv, "\x1F\x8B\x08"sv, "PK\x03\x04"sv,
                      "Rar!\x1A\x07\x00"sv, "Rar!\x1A\x07\x01\x00"sv, "\x00" "asm"sv}) {
    if (data.starts_with(prefix)) return Sniff::Other;
  }
  // Plain text: no control bytes other than white space and ESC.
  for (unsigned char b : trimmed) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return Sniff::Other;
  }
  return Sniff::Text;
}

// ---- the walk ----

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The whole content of a regular file, or none when it is binary.
Result<std::optional<std::string>> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(sys_error("open", path, errno));
  std::string data;
  char buf[16384];
  bool sniffed = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sniffed ? sizeof buf : maxSniffSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sys_error("read", path, err));
    }
    if (!sniffed) {
      sniffed = true;
      if (n > 0 && !looksLikeText(std::string_view(buf, static_cast<std::size_t>(n)))) {
        ::close(fd);
        return std::optional<std::string>();
      }
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

struct Walker {
  std::string root;  // the collected directory, as the caller named it
  std::vector<protocol::SubmissionFile> files;

  std::unexpected<Error> walk_error(const Error& cause) const {
    return fail(Error::wrap(fmt::format("submission: failed to walk workspace {}", root), cause));
  }

  // dir is the directory's path, rel its path relative to the collected one.
  Status walk(const std::string& dir, const std::string& rel) {
    auto names = sorted_dir_names(dir);
    if (!names) return walk_error(names.error());
    for (const auto& name : *names) {
      const std::string path = join(dir, name);
      const std::string rel_path = rel.empty() ? name : rel + "/" + name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) return walk_error(sys_error("lstat", path, errno));
      if (name.starts_with(".")) continue;  // .git, .env, editor files
      if (S_ISDIR(st.st_mode)) {
        if (std::find(excludedDirs.begin(), excludedDirs.end(), name) != excludedDirs.end()) {
          logging::default_logger().debug("skipping excluded directory", {{"dir", name}, {"path", path}});
          continue;
        }
        if (auto s = walk(path, rel_path); !s) return s;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      auto content = read_text_file(path);
      if (!content) return fail(Error::wrap(fmt::format("submission: failed to read {}", path), content.error()));
      if (!content->has_value()) continue;
      files.push_back({rel_path, base64::encode(**content)});
    }
    return {};
  }
};

}  // namespace

bool looksLikeText(std::string_view data) {
  if (data.size() > maxSniffSize) data = data.substr(0, maxSniffSize);
  return sniff(data) == Sniff::Text || valid_utf8(data);
}

bool isBinary(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[maxSniffSize];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  return !looksLikeText(std::string_view(buf, static_cast<std::size_t>(n)));
}

Result<protocol::SubmissionMsg> CollectSubmission(const std::string& dir) {
  Walker w{dir, {}};
  // Links are never followed, the collected directory itself included: a
  // link (or anything else that is not a directory) in its place gives no
  // files, which the validation then refuses.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return w.walk_error(sys_error("lstat", dir, errno));
  if (S_ISDIR(st.st_mode)) {
    if (auto s = w.walk(dir, ""); !s) return fail(s.error());
  }
  protocol::SubmissionMsg msg;
  msg.files = std::move(w.files);
  // Local time with its offset, like the runner's other stamps.
  msg.timestamp = Time::now_local();
  return msg;
}

std::string cleanSubmissionFilename(std::string_view filename) {
  std::string s(filename);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string cleaned = safepath::Clean(s);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with("/")) return {};
  return cleaned;
}

Status validatePackageJSONStartScript(const protocol::SubmissionFile& file) {
  auto bytes = base64::decode(file.content);
  if (!bytes) return fail(wrap(bytes.error(), "submission validation: package.json is not valid base64"));
  auto not_json = [](const Error& e) { return fail(wrap(e, "submission validation: package.json is not valid JSON")); };
  auto doc = json::parse(*bytes);
  if (!doc) return not_json(doc.error());
  auto reader = json::ObjectReader::open(*doc);
  if (!reader) return not_json(reader.error());
  std::map<std::string, std::string> scripts;
  if (auto st = reader->get("scripts", scripts); !st) return not_json(st.error());
  auto start = scripts.find("start");
  if (start == scripts.end() || trim_space(start->second).empty()) {
    return failf(
        "submission validation: package.json must define scripts.start because the runner starts Node submissions "
        "with npm start");
  }
  return {};
}

Status ValidateSubmissionForRunner(const protocol::SubmissionMsg* submission) {
  if (!submission || submission->files.empty()) return failf("submission validation: no files found in workspace/src");
  const auto& files = submission->files;
  std::map<std::string, const protocol::SubmissionFile*, std::less<>> root;
  bool go_file = false, php_file = false;
  for (const auto& f : files) {
    std::string name = cleanSubmissionFilename(f.filename);
    if (name.empty() || name.find('/') != std::string::npos) continue;
    if (name.ends_with(".go")) {
      go_file = true;
    } else if (name.ends_with(".php")) {
      php_file = true;
    }
    root[name] = &f;
  }
  if (root.contains("go.mod") || go_file) return {};
  if (auto pkg = root.find("package.json"); pkg != root.end()) return validatePackageJSONStartScript(*pkg->second);
  for (std::string_view n : {"index.js", "main.js", "index.html", "composer.json", "main.py"}) {
    if (root.contains(n)) return {};
  }
  if (php_file) return {};
  return fail(Error(std::string(kNoEntrypoint)));
}

}  // namespace brelvox::client
