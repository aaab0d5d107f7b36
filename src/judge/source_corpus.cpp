#include "judge/source_corpus.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "judge/review_log.h"
#include "judge/review_path.h"
#include "judge/source_policy_error.h"
#include "reviewcontract/result_validation.h"
#include "reviewcontract/review_limits.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

template <std::size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

constexpr std::array<std::string_view, 9> kDependencyDirs = {
    "node_modules", "vendor", "bower_components", "site-packages", "venv", ".venv", "pods", "third_party",
    "third-party"};
constexpr std::array<std::string_view, 9> kDependencyFiles = {
    "go.sum",       "yarn.lock",      "cargo.lock",        "poetry.lock",         "pipfile.lock",
    "composer.lock", "pnpm-lock.yaml", "package-lock.json", "npm-shrinkwrap.json"};
constexpr std::array<std::string_view, 14> kCacheDirs = {
    ".git",       ".hg",        ".svn",        ".next",         ".nuxt",          ".cache",        ".turbo",
    "coverage",   ".repowise",  ".mypy_cache", ".ruff_cache",   "__pycache__",    ".pytest_cache", ".playwright-mcp"};
constexpr std::array<std::string_view, 38> kBinaryExtensions = {
    ".a",    ".o",    ".7z",   ".db",   ".gz",    ".so",    ".avi",   ".bin",   ".bmp",     ".dll",
    ".doc",  ".eot",  ".exe",  ".gif",  ".ico",   ".jar",   ".jpg",   ".mov",   ".mp3",     ".mp4",
    ".otf",  ".pdf",  ".png",  ".tar",  ".ttf",   ".wav",   ".xls",   ".zip",   ".docx",    ".jpeg",
    ".webm", ".webp", ".woff", ".xlsx", ".class", ".woff2", ".sqlite", ".sqlite3"};
constexpr std::array<std::string_view, 19> kManifestNames = {
    "go.mod",          "gemfile",          "pom.xml",            "makefile",            "cargo.toml",
    "dockerfile",      "compose.yml",      "compose.yaml",       "build.gradle",        "package.json",
    "composer.json",   "tsconfig.json",    "pyproject.toml",     "settings.gradle",     "build.gradle.kts",
    "requirements.txt", "docker-compose.yml", "docker-compose.yaml", "settings.gradle.kts"};
constexpr std::array<std::string_view, 19> kEntrypointNames = {
    "app.js",    "app.py",    "app.ts",    "main.go",   "main.js",    "main.py",   "main.ts",
    "main.cjs",  "main.mjs",  "index.js",  "index.ts",  "index.cjs",  "index.mjs", "index.php",
    "index.html", "server.js", "server.py", "server.ts", "__main__.py"};
constexpr std::array<std::string_view, 27> kProductionExtensions = {
    ".c",   ".h",   ".cc",  ".cs",  ".go",  ".js",  ".kt",  ".py",   ".rb",    ".rs",    ".sh",    ".ts",    ".cjs", ".cpp",
    ".hpp", ".jsx", ".kts", ".lua", ".mjs", ".php", ".sql", ".tsx",  ".vue",   ".java",  ".proto", ".swift", ".svelte"};
constexpr std::array<std::string_view, 5> kPresentationExtensions = {".css", ".html", ".less", ".sass", ".scss"};
constexpr std::array<std::string_view, 5> kGeneratedDirs = {"gen", "out", "dist", "build", "generated"};
constexpr std::array<std::string_view, 10> kEquivalentSourceExtensions = {
    ".go", ".js", ".jsx", ".ts", ".tsx", ".py", ".css", ".scss", ".vue", ".svelte"};

constexpr std::size_t kGeneratedMarkerWindow = 2048;
constexpr std::size_t kGeneratedLineSpacing = 4096;

// From the last "." of base, the dot included; empty when there is none.
std::string_view extension(std::string_view base) {
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string_view lastElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Every element of the path but the last.
template <class Pred>
bool anyDirectory(std::string_view name, Pred pred) {
  std::size_t start = 0;
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', start)) {
    if (pred(name.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  return false;
}

// The last occurrence of needle in s, ignoring ASCII letter case.
std::size_t rfindFoldASCII(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (std::size_t i = s.size() - needle.size() + 1; i-- > 0;) {
    if (equal_fold_ascii(s.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool endsWithFoldASCII(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equal_fold_ascii(s.substr(s.size() - suffix.size()), suffix);
}

std::string countsText(const std::map<std::string, std::int64_t>& counts) {
  std::string out;
  for (const auto& [k, n] : counts) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}:{}", k, n);
  }
  return out;
}

brelvox::Error rejected(std::string_view code) {
  reviewLog().warn("V2 review corpus rejected", {{"code", code}});
  return newReviewSourcePolicyError(code);
}

}  // namespace

Result<v2ReviewSourceLimits> resolveReviewSourceLimits(const ReviewLimits& limits) {
  if (limits.source_chunk_bytes < 0 || limits.max_eligible_bytes < 0 || limits.max_chunks < 0) {
    return failf("review source limits must be positive");
  }
  v2ReviewSourceLimits out;
  out.targetBytes = limits.source_chunk_bytes ? limits.source_chunk_bytes : rc::DefaultReviewSourceChunkBytes;
  out.maxEligibleBytes = limits.max_eligible_bytes ? limits.max_eligible_bytes : rc::DefaultMaxReviewEligibleBytes;
  out.maxChunks = limits.max_chunks ? limits.max_chunks : rc::DefaultMaxReviewChunks;
  return out;
}

bool hasReviewDependencyDirectory(std::string_view name) {
  return anyDirectory(name, [](std::string_view d) { return oneOf(d, kDependencyDirs); });
}

bool isReviewDependencyFile(std::string_view base) { return oneOf(base, kDependencyFiles); }

bool hasReviewCacheDirectory(std::string_view name) {
  return anyDirectory(name, [](std::string_view d) { return oneOf(d, kCacheDirs); });
}

bool isV2ReviewBinary(std::string_view base, std::string_view data) {
  const auto ext = extension(base);
  if (!ext.empty() && oneOf(ext, kBinaryExtensions)) return true;
  return data.find('\0') != std::string_view::npos || !valid_utf8(data);
}

bool isGeneratedV2ReviewSource(std::string_view name, std::string_view data) {
  const auto base = lastElement(name);
  if (base.find(".min.") != std::string_view::npos || base.find(".generated.") != std::string_view::npos) return true;
  for (std::string_view suffix : {".gen.go", "_gen.go", ".pb.go", ".map"}) {
    if (base.ends_with(suffix)) return true;
  }
  if (anyDirectory(name, [](std::string_view d) { return oneOf(d, kGeneratedDirs); })) return true;
  const std::string head = to_lower_unicode(data.substr(0, kGeneratedMarkerWindow));
  if (head.find("code generated") != std::string::npos && head.find("do not edit") != std::string::npos) return true;
  // Minified or machine-written: long stretches without a line break.
  if (data.size() >= kGeneratedLineSpacing) {
    const auto newlines = static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
    if (newlines <= data.size() / kGeneratedLineSpacing) return true;
  }
  return false;
}

bool isV2ReviewEntrypoint(std::string_view /*name*/, std::string_view base) {
  std::string unminified(base);
  if (const auto at = unminified.find(".min."); at != std::string::npos) unminified.replace(at, 5, ".");
  return oneOf(std::string_view(unminified), kEntrypointNames);
}

bool isV2ReviewTestFile(std::string_view name, std::string_view base) {
  for (std::string_view dir : {"test/", "tests/", "spec/", "specs/"}) {
    if (name.starts_with(dir)) return true;
  }
  for (std::string_view dir : {"/test/", "/tests/", "/spec/", "/specs/"}) {
    if (name.find(dir) != std::string_view::npos) return true;
  }
  return base.ends_with("_test.go") || base.find(".test.") != std::string_view::npos ||
         base.find(".spec.") != std::string_view::npos || base.starts_with("test_");
}

bool isV2ReviewManifest(std::string_view base) { return oneOf(base, kManifestNames); }

bool isV2ReviewProduction(std::string_view base) {
  const auto ext = extension(base);
  return !ext.empty() && oneOf(ext, kProductionExtensions);
}

bool isV2ReviewPresentation(std::string_view base) {
  const auto ext = extension(base);
  return !ext.empty() && oneOf(ext, kPresentationExtensions);
}

bool isV2ReviewDocumentation(std::string_view base) {
  const auto ext = extension(base);
  return ext == ".md" || ext == ".rst" || base == "readme" || base == "license";
}

v2ReviewClassification classifyV2ReviewFile(std::string_view path, std::string_view data) {
  const std::string name = to_lower_unicode(path);
  const std::string_view base = lastElement(name);
  if (hasReviewDependencyDirectory(name) || isReviewDependencyFile(base)) return {"dependency", false, false, "dependency"};
  if (hasReviewCacheDirectory(name)) return {"cache", false, false, "cache"};
  if (isV2ReviewBinary(base, data)) return {"binary", false, false, "binary"};
  if (data.empty()) return {"other", false, false, "empty"};
  const bool generated = isGeneratedV2ReviewSource(name, data);
  const bool entrypoint = isV2ReviewEntrypoint(name, base);
  if (isV2ReviewTestFile(name, base)) return {"test", generated, entrypoint, ""};
  if (isV2ReviewManifest(base)) return {"manifest", generated, entrypoint, ""};
  if (entrypoint) return {"entrypoint", generated, true, ""};
  if (generated) return {"generated", true, false, ""};
  if (isV2ReviewProduction(base)) return {"production", false, false, ""};
  if (isV2ReviewPresentation(base)) return {"presentation", false, false, ""};
  if (isV2ReviewDocumentation(base)) return {"documentation", false, false, ""};
  return {"other", false, false, ""};
}

std::vector<std::string> generatedEquivalentCandidates(std::string_view path) {
  std::vector<std::string> out;
  auto replaceLast = [&](std::string_view marker) {
    const auto at = rfindFoldASCII(path, marker);
    if (at == std::string_view::npos) return;
    std::string c(path.substr(0, at));
    c += '.';
    c += path.substr(at + marker.size());
    out.push_back(std::move(c));
  };
  replaceLast(".min.");
  replaceLast(".generated.");
  auto replaceSuffix = [&](std::string_view suffix, std::string_view with) {
    if (!endsWithFoldASCII(path, suffix)) return;
    std::string c(path.substr(0, path.size() - suffix.size()));
    c += with;
    out.push_back(std::move(c));
  };
  replaceSuffix(".gen.go", ".go");
  replaceSuffix("_gen.go", ".go");
  replaceSuffix(".pb.go", ".proto");
  replaceSuffix(".map", "");

  // A build output directory mirrors the sources under src/.
  if (const auto slash = path.find('/'); slash != std::string_view::npos && slash + 1 < path.size()) {
    const auto first = path.substr(0, slash);
    if (equal_fold_ascii(first, "out") || equal_fold_ascii(first, "dist") || equal_fold_ascii(first, "build")) {
      std::string stem(path.substr(slash + 1));
      const auto lastSlash = stem.rfind('/');
      const auto dot = stem.rfind('.');
      if (dot != std::string::npos && (lastSlash == std::string::npos || dot > lastSlash)) stem.resize(dot);
      if (stem.ends_with(".min")) stem.resize(stem.size() - 4);
      for (auto ext : kEquivalentSourceExtensions) out.push_back("src/" + stem + std::string(ext));
    }
  }
  std::erase_if(out, [&](const std::string& c) { return c.empty() || c == path; });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool hasReviewableGeneratedEquivalent(
    const v2ReviewSourceFile& file, const std::unordered_map<std::string, const v2ReviewSourceFile*>& byPath) {
  for (const auto& candidate : generatedEquivalentCandidates(file.path)) {
    const auto it = byPath.find(to_lower_unicode(candidate));
    if (it == byPath.end() || it->second == &file) continue;
    if (it->second->exclusion.empty() && !it->second->generated) return true;
  }
  return false;
}

std::vector<ReviewChunkSegment> splitV2ReviewFile(const v2ReviewSourceFile& file, std::int64_t targetBytes) {
  std::vector<ReviewChunkSegment> out;
  const std::string_view data = file.data;
  const auto target = static_cast<std::size_t>(std::max<std::int64_t>(targetBytes, 1));
  std::size_t pos = 0;
  std::int64_t line = 1;
  while (pos < data.size()) {
    const std::size_t start = pos;
    const std::int64_t startLine = line;
    std::size_t held = 0;
    while (pos < data.size()) {
      const auto nl = data.find('\n', pos);
      const std::size_t len = (nl == std::string_view::npos ? data.size() : nl + 1) - pos;
      if (held > 0 && held + len > target) break;
      pos += len;
      held += len;
      ++line;
      if (held >= target) break;
    }
    out.push_back(ReviewChunkSegment{.path = file.path,
                                     .role = file.role,
                                     .start_line = startLine,
                                     .end_line = line - 1,
                                     .text = std::string(data.substr(start, held))});
  }
  return out;
}

int v2ReviewRolePriority(std::string_view role) {
  static constexpr std::array<std::string_view, 8> kOrder = {
      "manifest", "entrypoint", "production", "presentation", "test", "documentation", "generated", "other"};
  const auto it = std::find(kOrder.begin(), kOrder.end(), role);
  return it == kOrder.end() ? static_cast<int>(kOrder.size()) : static_cast<int>(it - kOrder.begin());
}

Result<ReviewCorpus> buildReviewCorpus(const std::vector<ReviewFile>& files, const ReviewLimits& limits) {
  auto lim = resolveReviewSourceLimits(limits);
  if (!lim) return fail(lim.error());

  // Normalisation and classification, in the input order.
  std::vector<v2ReviewSourceFile> sources;
  sources.reserve(files.size());
  std::unordered_map<std::string, const v2ReviewSourceFile*> byPath;
  byPath.reserve(files.size());
  for (const auto& f : files) {
    auto path = canonicalV2ReviewPath(f.path);
    if (!path) return fail(rejected(rc::ReviewFailureInvalidSource));
    v2ReviewSourceFile& s = sources.emplace_back();
    s.path = std::move(*path);
    s.data = f.data;
    // Two paths that differ only in letter case are one file on many systems.
    if (!byPath.emplace(to_lower_unicode(s.path), &s).second) return fail(rejected(rc::ReviewFailureInvalidSource));
    auto c = classifyV2ReviewFile(s.path, s.data);
    s.role = std::move(c.role);
    s.generated = c.generated;
    s.entrypoint = c.entrypoint;
    s.exclusion = std::move(c.exclusion);
  }

  // Generated files give way to a reviewable source they were made from. The
  // decisions are taken first and applied after: equivalents are never
  // generated, so the order of testing does not matter.
  std::vector<bool> redundant(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& s = sources[i];
    if (s.exclusion.empty() && s.generated) redundant[i] = hasReviewableGeneratedEquivalent(s, byPath);
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto& s = sources[i];
    if (!s.exclusion.empty() || !s.generated) continue;
    if (redundant[i]) {
      s.exclusion = "generated_equivalent";
    } else {
      s.role = s.entrypoint ? "entrypoint" : "generated";
    }
  }

  // Partition and the eligible-byte ceiling, in the input order.
  std::map<std::string, rc::ReviewExclusion> exclusions;
  std::vector<const v2ReviewSourceFile*> eligible;
  std::int64_t eligibleBytes = 0;
  std::int64_t excludedBytes = 0;
  for (const auto& s : sources) {
    const auto size = static_cast<std::int64_t>(s.data.size());
    if (!s.exclusion.empty()) {
      auto& agg = exclusions[s.exclusion];
      agg.reason = s.exclusion;
      agg.files += 1;
      agg.bytes += size;
      excludedBytes += size;
      continue;
    }
    if (size > lim->maxEligibleBytes - eligibleBytes) return fail(rejected(rc::ReviewFailureSourceTooLarge));
    eligibleBytes += size;
    eligible.push_back(&s);
  }
  if (eligible.empty()) return fail(rejected(rc::ReviewFailureNoReviewableSource));

  std::sort(eligible.begin(), eligible.end(), [](const v2ReviewSourceFile* a, const v2ReviewSourceFile* b) {
    const int pa = v2ReviewRolePriority(a->role);
    const int pb = v2ReviewRolePriority(b->role);
    if (pa != pb) return pa < pb;
    return a->path < b->path;
  });

  ReviewCorpus corpus;
  std::map<std::string, std::int64_t> roleCounts;
  rc::ReviewChunk open;
  auto close = [&]() -> Status {
    if (static_cast<std::int64_t>(corpus.chunks.size()) >= lim->maxChunks) {
      return fail(rejected(rc::ReviewFailurePlanTooLarge));
    }
    open.ordinal = static_cast<std::int64_t>(corpus.chunks.size()) + 1;
    open.id = fmt::format("chunk-{:04d}", open.ordinal);
    corpus.chunks.push_back(std::move(open));
    open = rc::ReviewChunk{};
    return {};
  };
  for (const auto* s : eligible) {
    auto segments = splitV2ReviewFile(*s, lim->targetBytes);
    corpus.files.push_back(rc::ReviewCorpusFile{.path = s->path,
                                                .role = s->role,
                                                .bytes = static_cast<std::int64_t>(s->data.size()),
                                                .line_count = segments.back().end_line});
    roleCounts[s->role] += 1;
    for (auto& seg : segments) {
      const auto len = static_cast<std::int64_t>(seg.text.size());
      if (!open.segments.empty() && open.source_bytes + len > lim->targetBytes) BRELVOX_TRY(close());
      open.source_bytes += len;
      open.segments.push_back(std::move(seg));
      if (open.source_bytes >= lim->targetBytes) BRELVOX_TRY(close());
    }
  }
  if (!open.segments.empty()) BRELVOX_TRY(close());

  auto& c = corpus.coverage;
  c.eligible_files = c.reviewed_files = static_cast<std::int64_t>(eligible.size());
  c.excluded_files = static_cast<std::int64_t>(files.size() - eligible.size());
  c.eligible_bytes = c.reviewed_bytes = eligibleBytes;
  c.excluded_bytes = excludedBytes;
  c.total_chunks = c.reviewed_chunks = static_cast<std::int64_t>(corpus.chunks.size());
  std::map<std::string, std::int64_t> exclusionCounts;
  for (auto& [reason, agg] : exclusions) {
    exclusionCounts[reason] = agg.files;
    c.exclusions.push_back(agg);
  }
  c.complete = true;
  if (auto st = rc::ValidateCoverage(c); !st) return fail(wrap(st.error(), "validate prepared review coverage"));

  reviewLog().debug("prepared V2 review corpus", {{"eligible_files", c.eligible_files},
                                                  {"eligible_bytes", c.eligible_bytes},
                                                  {"excluded_files", c.excluded_files},
                                                  {"excluded_bytes", c.excluded_bytes},
                                                  {"chunks", c.total_chunks},
                                                  {"role_counts", countsText(roleCounts)},
                                                  {"exclusion_counts", countsText(exclusionCounts)}});
  return corpus;
}

}  // namespace brelvox::judge
