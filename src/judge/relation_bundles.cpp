#include "judge/relation_bundles.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "judge/review_log.h"
#include "judge/review_path.h"
#include "judge/review_text.h"
#include "judge/source_policy_error.h"
#include "reviewcontract/review_limits.h"
#include "safepath/safe_path.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

constexpr std::string_view kImport = "import";
constexpr std::string_view kManifestEntrypoint = "manifest_entrypoint";
constexpr std::string_view kEntrypointModule = "entrypoint_module";
constexpr std::string_view kAdjacentModules = "adjacent_modules";

constexpr std::array<std::string_view, 11> kReferenceExtensions = {".go", ".js",  ".jsx", ".ts", ".tsx",   ".py",
                                                                   ".php", ".rb", ".rs",  ".vue", ".svelte"};
constexpr std::array<std::string_view, 5> kIndexExtensions = {".go", ".js", ".ts", ".tsx", ".py"};
constexpr std::array<std::string_view, 6> kReferenceKeywords = {"import", "require", "include", "from", "use ", "mod "};

brelvox::Error rejected(std::string_view code) {
  reviewLog().warn("V2 review corpus rejected", {{"code", code}});
  return newReviewSourcePolicyError(code);
}

// The text split at runs of white space, as a line's words.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const auto r = decode_rune(s.substr(i));
    const bool space = r.valid && is_space(r.rune);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view directoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool lastElementHasNoDot(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

bool isModuleRole(std::string_view role) {
  return role == "production" || role == "presentation" || role == "generated";
}

}  // namespace

const v2RelationSourceFile* v2RelationSourceSet::find(std::string_view path) const {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const v2RelationSourceFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

bool v2ReviewRoleCanReference(std::string_view role) {
  return role == "production" || role == "entrypoint" || role == "presentation" || role == "generated";
}

int v2ReviewRelationPriority(std::string_view kind) {
  if (kind == kImport) return 0;
  if (kind == kManifestEntrypoint) return 1;
  if (kind == kEntrypointModule) return 2;
  if (kind == kAdjacentModules) return 3;
  return 4;
}

std::vector<std::string_view> splitV2ReviewLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::int64_t firstMeaningfulV2ReviewLine(const std::vector<std::string_view>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!trim_space(lines[i]).empty()) return static_cast<std::int64_t>(i) + 1;
  }
  return 1;
}

Result<v2RelationSourceSet> v2RelationSourceFiles(const rc::ReviewCorpus& corpus) {
  const auto mismatch = [] { return fail(rejected(rc::ReviewFailurePlanMismatch)); };
  v2RelationSourceSet set;
  set.files.resize(corpus.files.size());
  for (std::size_t i = 0; i < corpus.files.size(); ++i) {
    const auto& f = corpus.files[i];
    if (f.path.empty() || !rc::ValidReviewFileRole(f.role)) return mismatch();
    set.files[i].path = f.path;
    set.files[i].role = f.role;
  }
  // Path order, and each corpus file's index beside it for its expectations.
  std::vector<std::size_t> order(corpus.files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return corpus.files[a].path < corpus.files[b].path; });
  {
    std::vector<v2RelationSourceFile> sorted(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = std::move(set.files[order[i]]);
    set.files = std::move(sorted);
  }
  for (std::size_t i = 1; i < set.files.size(); ++i) {
    if (set.files[i].path == set.files[i - 1].path) return mismatch();
  }

  std::vector<std::int64_t> nextLine(set.files.size(), 1);
  std::vector<bool> seen(set.files.size(), false);
  for (const auto& chunk : corpus.chunks) {
    for (const auto& seg : chunk.segments) {
      const auto* file = set.find(seg.path);
      if (!file) return mismatch();
      const auto idx = static_cast<std::size_t>(file - set.files.data());
      auto& rec = set.files[idx];
      if (seg.role != rec.role || seg.start_line != nextLine[idx]) return mismatch();
      if (v2ReviewTextLineCount(seg.text) != seg.end_line - seg.start_line + 1) return mismatch();
      rec.text += seg.text;
      nextLine[idx] = seg.end_line + 1;
      seen[idx] = true;
    }
  }
  for (std::size_t i = 0; i < set.files.size(); ++i) {
    auto& rec = set.files[i];
    const auto& f = corpus.files[order[i]];
    if (!seen[i] || static_cast<std::int64_t>(rec.text.size()) != f.bytes || nextLine[i] != f.line_count + 1) {
      return mismatch();
    }
    rec.lines = splitV2ReviewLines(rec.text);
    if (static_cast<std::int64_t>(rec.lines.size()) != f.line_count) return mismatch();
  }
  return set;
}

std::string v2ReviewGoModulePath(const v2RelationSourceSet& files) {
  const auto* mod = files.find("go.mod");
  if (!mod) return {};
  for (auto line : mod->lines) {
    const auto words = fields(line);
    if (words.size() == 2 && words[0] == "module") return std::string(trim_space(words[1]));
  }
  return {};
}

std::vector<std::string> v2ReviewQuotedValues(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const char q = line[i];
    if (q != '"' && q != '\'' && q != '`') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < line.size() && line[j] != q) j += line[j] == '\\' ? 2 : 1;
    if (j >= line.size()) break;  // never closed
    out.emplace_back(line.substr(i + 1, j - i - 1));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> v2ReviewLineReferences(std::string_view line, std::string_view modulePath) {
  std::vector<std::string> refs;
  const std::string lower = to_lower_unicode(line);
  if (std::none_of(kReferenceKeywords.begin(), kReferenceKeywords.end(),
                   [&](std::string_view k) { return lower.find(k) != std::string::npos; })) {
    return refs;
  }
  for (auto& value : v2ReviewQuotedValues(line)) {
    if (value.starts_with("./") || value.starts_with("../")) {
      refs.push_back(std::move(value));
    } else if (!modulePath.empty() && value.size() > modulePath.size() && value.starts_with(modulePath) &&
               value[modulePath.size()] == '/') {
      refs.push_back(value.substr(modulePath.size() + 1));
    }
  }
  const auto trimmed = trim_space(line);
  // Only a line that starts with one of the two keywords has words to read.
  const auto words = trimmed.starts_with("from") || trimmed.starts_with("mod") ? fields(trimmed)
                                                                               : std::vector<std::string_view>();
  if (words.size() >= 2 && words[0] == "from" && words[1].starts_with(".")) {
    // Python's relative import: leading dots are the package, dots between
    // names are directories.
    std::string_view rest = words[1];
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    if (!rest.empty()) {
      std::string ref = "./" + std::string(rest);
      std::replace(ref.begin() + 2, ref.end(), '.', '/');
      refs.push_back(std::move(ref));
    }
  }
  if (words.size() >= 2 && words[0] == "mod") {
    std::string_view name = words[1];
    if (name.ends_with(';')) name.remove_suffix(1);
    if (!name.empty()) refs.push_back("./" + std::string(name));
  }
  std::sort(refs.begin(), refs.end());
  return refs;
}

namespace {

// Resolves references against one set of files. Exact paths are hashed, the
// directory look-up is a binary search over the referencing-role files, and
// each resolved path is remembered: sibling files import the same modules.
class ReferenceResolver {
 public:
  explicit ReferenceResolver(const v2RelationSourceSet& set) {
    exact_.reserve(set.files.size());
    for (const auto& f : set.files) {
      exact_.emplace(f.path, &f);
      if (v2ReviewRoleCanReference(f.role)) referencing_.push_back(&f);
    }
  }

  const v2RelationSourceFile* resolve(std::string_view sourcePath, std::string_view reference) {
    std::string joined;
    if (reference.starts_with("./") || reference.starts_with("../")) {
      const auto dir = directoryOf(sourcePath);
      joined = dir.empty() ? std::string(reference) : std::string(dir) + "/" + std::string(reference);
      joined = safepath::Clean(joined);
    } else {
      joined = std::string(reference);
    }
    if (auto it = memo_.find(joined); it != memo_.end()) return it->second;
    const auto* target = lookup(joined);
    memo_.emplace(std::move(joined), target);
    return target;
  }

 private:
  const v2RelationSourceFile* find(const std::string& path) const {
    auto it = exact_.find(path);
    return it == exact_.end() ? nullptr : it->second;
  }

  const v2RelationSourceFile* lookup(const std::string& joined) const {
    auto path = canonicalV2ReviewPath(joined);
    if (!path) return nullptr;
    if (const auto* f = find(*path)) return f;
    if (lastElementHasNoDot(*path)) {
      std::string candidate;
      for (auto ext : kReferenceExtensions) {
        candidate.assign(*path).append(ext);
        if (const auto* f = find(candidate)) return f;
      }
      for (auto ext : kIndexExtensions) {
        candidate.assign(*path).append("/index").append(ext);
        if (const auto* f = find(candidate)) return f;
      }
    }
    // The smallest referencing-role path below the directory.
    const std::string prefix = *path + "/";
    auto it = std::lower_bound(referencing_.begin(), referencing_.end(), prefix,
                               [](const v2RelationSourceFile* f, const std::string& p) { return f->path < p; });
    return it != referencing_.end() && (*it)->path.starts_with(prefix) ? *it : nullptr;
  }

  std::unordered_map<std::string_view, const v2RelationSourceFile*> exact_;
  std::vector<const v2RelationSourceFile*> referencing_;  // in path order
  std::unordered_map<std::string, const v2RelationSourceFile*> memo_;
};

}  // namespace

const v2RelationSourceFile* resolveV2ReviewReference(std::string_view sourcePath, std::string_view reference,
                                                     const v2RelationSourceSet& files) {
  return ReferenceResolver(files).resolve(sourcePath, reference);
}

Result<std::vector<ReviewRelationBundle>> deriveV2ReviewRelationBundles(const rc::ReviewCorpus& corpus) {
  auto built = v2RelationSourceFiles(corpus);
  if (!built) return fail(built.error());
  const v2RelationSourceSet& files = *built;
  ReferenceResolver resolver(files);
  const std::string modulePath = v2ReviewGoModulePath(files);

  std::vector<v2RelationCandidate> admitted;
  std::set<std::tuple<std::string_view, std::string_view, std::int64_t, std::string_view, std::int64_t>> seen;
  std::set<std::pair<std::string_view, std::string_view>> links;
  bool tooMany = false;
  auto admit = [&](std::string_view kind, const v2RelationSourceFile& source, std::int64_t sourceLine,
                   const v2RelationSourceFile& target, std::int64_t targetLine) {
    if (source.path.empty() || target.path.empty() || source.path == target.path) return;
    if (sourceLine < 1 || targetLine < 1) return;
    if (!seen.emplace(kind, source.path, sourceLine, target.path, targetLine).second) return;
    admitted.push_back({std::string(kind), source.path, sourceLine, target.path, targetLine});
    // Admitted candidates are never taken back: past the ceiling the answer
    // is already known.
    if (static_cast<std::int64_t>(admitted.size()) > rc::MaxReviewRelationBundles) tooMany = true;
  };
  auto firstLine = [](const v2RelationSourceFile& f) { return firstMeaningfulV2ReviewLine(f.lines); };

  for (const auto& source : files.files) {
    if (!v2ReviewRoleCanReference(source.role)) continue;
    for (std::size_t i = 0; i < source.lines.size() && !tooMany; ++i) {
      for (const auto& ref : v2ReviewLineReferences(source.lines[i], modulePath)) {
        const auto* target = resolver.resolve(source.path, ref);
        if (!target) continue;
        links.emplace(source.path, target->path);
        admit(kImport, source, static_cast<std::int64_t>(i) + 1, *target, firstLine(*target));
      }
    }
    if (tooMany) break;
  }

  std::vector<const v2RelationSourceFile*> manifests, entrypoints, production;
  for (const auto& f : files.files) {
    if (f.role == "manifest") manifests.push_back(&f);
    if (f.role == "entrypoint") entrypoints.push_back(&f);
    if (f.role == "production") production.push_back(&f);
  }
  for (const auto* m : manifests) {
    for (const auto* e : entrypoints) {
      if (!tooMany) admit(kManifestEntrypoint, *m, firstLine(*m), *e, firstLine(*e));
    }
  }
  for (const auto* e : entrypoints) {
    for (const auto* p : production) {
      if (links.contains({e->path, p->path})) continue;
      if (!tooMany) admit(kEntrypointModule, *e, firstLine(*e), *p, firstLine(*p));
      break;
    }
  }

  std::map<std::string_view, std::vector<const v2RelationSourceFile*>> byDirectory;
  for (const auto& f : files.files) {
    if (isModuleRole(f.role)) byDirectory[directoryOf(f.path)].push_back(&f);
  }
  std::int64_t counted = 0;
  for (const auto& [dir, group] : byDirectory) {
    for (std::size_t i = 1; i < group.size() && counted < rc::MaxReviewAdjacentRelations; ++i) {
      const auto& left = *group[i - 1];
      const auto& right = *group[i];
      if (links.contains({left.path, right.path})) continue;
      ++counted;
      if (!tooMany) admit(kAdjacentModules, left, firstLine(left), right, firstLine(right));
    }
    if (counted >= rc::MaxReviewAdjacentRelations) break;
  }

  if (tooMany) return fail(rejected(rc::ReviewFailurePlanTooLarge));
  std::sort(admitted.begin(), admitted.end(), [](const v2RelationCandidate& a, const v2RelationCandidate& b) {
    return std::tuple(v2ReviewRelationPriority(a.kind), std::string_view(a.sourcePath), a.sourceLine,
                      std::string_view(a.targetPath), a.targetLine) <
           std::tuple(v2ReviewRelationPriority(b.kind), std::string_view(b.sourcePath), b.sourceLine,
                      std::string_view(b.targetPath), b.targetLine);
  });

  std::vector<ReviewRelationBundle> bundles;
  bundles.reserve(admitted.size());
  std::map<std::string, std::int64_t> kindCounts;
  for (std::size_t k = 0; k < admitted.size(); ++k) {
    const auto& c = admitted[k];
    const auto* source = files.find(c.sourcePath);
    const auto* target = files.find(c.targetPath);
    if (!source || !target || c.sourceLine > static_cast<std::int64_t>(source->lines.size()) ||
        c.targetLine > static_cast<std::int64_t>(target->lines.size())) {
      return fail(rejected(rc::ReviewFailurePlanMismatch));
    }
    ReviewRelationBundle b;
    b.ordinal = static_cast<std::int64_t>(k) + 1;
    b.id = fmt::format("relation-{:04d}", b.ordinal);
    b.kind = c.kind;
    for (const auto& [file, line] : {std::pair{source, c.sourceLine}, std::pair{target, c.targetLine}}) {
      b.locations.push_back(rc::ReviewLocation{.path = file->path, .start_line = line, .end_line = line});
      b.segments.push_back(rc::ReviewChunkSegment{.path = file->path,
                                                  .role = file->role,
                                                  .start_line = line,
                                                  .end_line = line,
                                                  .text = std::string(file->lines[line - 1])});
    }
    kindCounts[b.kind] += 1;
    bundles.push_back(std::move(b));
  }

  std::string counts;
  for (const auto& [kind, n] : kindCounts) {
    if (!counts.empty()) counts += ',';
    counts += fmt::format("{}:{}", kind, n);
  }
  reviewLog().debug("derived V2 review relation bundles",
                    {{"relations", static_cast<std::int64_t>(bundles.size())}, {"kind_counts", counts}});
  return bundles;
}

}  // namespace brelvox::judge
