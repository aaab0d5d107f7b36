#include "judge/relation_bundles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "judge/source_corpus.h"
#include "judge/source_policy_error.h"

namespace brelvox::judge {
namespace {

using reviewcontract::ReviewCorpus;
using reviewcontract::ReviewFile;

ReviewCorpus corpusOf(const std::vector<ReviewFile>& files, std::int64_t chunkBytes = 0) {
  reviewcontract::ReviewLimits limits;
  limits.source_chunk_bytes = chunkBytes;
  auto r = buildReviewCorpus(files, limits);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : ReviewCorpus{};
}

// "kind source:line -> target:line" per bundle.
std::vector<std::string> describe(const std::vector<ReviewRelationBundle>& bundles) {
  std::vector<std::string> out;
  for (const auto& b : bundles) {
    out.push_back(b.kind + " " + b.locations[0].path + ":" + std::to_string(b.locations[0].start_line) + " -> " +
                  b.locations[1].path + ":" + std::to_string(b.locations[1].start_line));
  }
  return out;
}

std::vector<std::string> derive(const std::vector<ReviewFile>& files) {
  auto r = deriveV2ReviewRelationBundles(corpusOf(files));
  EXPECT_TRUE(r) << r.error().text();
  return r ? describe(*r) : std::vector<std::string>{"error"};
}

std::string failureOf(const ReviewCorpus& corpus) {
  auto r = deriveV2ReviewRelationBundles(corpus);
  if (r) return "ok";
  auto code = reviewSourcePolicyCode(r.error());
  return code ? *code : r.error().text();
}

TEST(RelationBundles, NothingToRelate) {
  EXPECT_EQ(derive({{"a/x.go", "package a\n"}, {"b/y.go", "package b\n"}, {"README.md", "import \"./a/x\"\n"}}),
            std::vector<std::string>{});
}

TEST(RelationBundles, ImportsResolve) {
  struct Case {
    std::string name;
    std::vector<ReviewFile> files;
    std::vector<std::string> want;
  } cases[] = {
      {"relative import",
       {{"src/app.ts", "\n// app\nimport { f } from './util';\n"}, {"src/util.ts", "\n\nexport const f = 1;\n"}},
       {"import src/app.ts:3 -> src/util.ts:3"}},
      {"climbing above the root", {{"tool.ts", "import x from '../util';\n"}, {"lib/util.ts", "x\n"}}, {}},
      {"module path, file",
       {{"go.mod", "module demo/shop\n"},
        {"cmd/x.go", "package x\nimport \"demo/shop/internal/store\"\n"},
        {"internal/store.go", "package internal\n"},
        {"internal/store/a.go", "package store\n"}},
       {"import cmd/x.go:2 -> internal/store.go:1"}},
      {"module path, directory (tests passed over)",
       {{"go.mod", "module demo/shop\n"},
        {"cmd/x.go", "package x\nimport \"demo/shop/internal/store\"\n"},
        {"internal/store/a_test.go", "package store\n"},
        {"internal/store/b.go", "package store\n"}},
       {"import cmd/x.go:2 -> internal/store/b.go:1"}},
      {"a grouped import line carries no keyword",
       {{"go.mod", "module demo/shop\n"},
        {"cmd/x.go", "package x\n\t\"demo/shop/internal/store\"\n"},
        {"internal/store.go", "package internal\n"}},
       {}},
      {"python relative import",
       {{"pkg/api.py", "from .models.user import User\n"}, {"pkg/models/user.py", "class User: pass\n"}},
       {"import pkg/api.py:1 -> pkg/models/user.py:1"}},
      {"rust module", {{"pkg/lib.rs", "mod parser;\n"}, {"pkg/parser.rs", "fn p() {}\n"}},
       {"import pkg/lib.rs:1 -> pkg/parser.rs:1"}},
      {"index file (an entrypoint, so related to the module it does not import)",
       {{"web/a.js", "const u = require('./util')\n"}, {"web/util/index.js", "x\n"}},
       {"import web/a.js:1 -> web/util/index.js:1", "entrypoint_module web/util/index.js:1 -> web/a.js:1"}},
      {"a comment that mentions importing counts",
       {{"a.js", "// we import \"./b\" lazily\n"}, {"b.js", "x\n"}}, {"import a.js:1 -> b.js:1"}},
      {"no keyword, no reference", {{"a.js", "load(\"./lib/b\")\n"}, {"lib/b.js", "x\n"}}, {}},
      {"self reference", {{"src/a.ts", "import x from './a'\n"}}, {}},
      {"one target named twice on a line",
       {{"src/a.ts", "import {x} from './b'; import {y} from './b'\n"}, {"src/b.ts", "x\n"}},
       {"import src/a.ts:1 -> src/b.ts:1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(derive(c.files), c.want) << c.name;
}

TEST(RelationBundles, ManifestsEntrypointsAndModules) {
  // Two manifests and three entrypoints: six pairs.
  auto got = derive({{"Makefile", "all:\n"},
                     {"package.json", "{}\n"},
                     {"index.js", "x\n"},
                     {"main.go", "package main\n"},
                     {"server.py", "\n\nx = 1\n"}});
  EXPECT_EQ(got, (std::vector<std::string>{
                     "manifest_entrypoint Makefile:1 -> index.js:1",
                     "manifest_entrypoint Makefile:1 -> main.go:1",
                     "manifest_entrypoint Makefile:1 -> server.py:3",
                     "manifest_entrypoint package.json:1 -> index.js:1",
                     "manifest_entrypoint package.json:1 -> main.go:1",
                     "manifest_entrypoint package.json:1 -> server.py:3",
                 }));

  // The entrypoint imports the first module, so it is related to the second.
  got = derive({{"main.py", "from .a import f\n"}, {"a.py", "def f(): pass\n"}, {"b.py", "x = 1\n"}});
  EXPECT_EQ(got, (std::vector<std::string>{"import main.py:1 -> a.py:1", "entrypoint_module main.py:1 -> b.py:1",
                                           "adjacent_modules a.py:1 -> b.py:1"}));
}

TEST(RelationBundles, AdjacentModulesStopAtEight) {
  std::vector<ReviewFile> files;
  for (int i = 0; i < 10; ++i) files.push_back({"m/f" + std::to_string(i) + ".go", "package m\n"});
  auto got = derive(files);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.back(), "adjacent_modules m/f7.go:1 -> m/f8.go:1");

  // A pair the left file imports is skipped and does not count.
  files[1].data = "package m\nimport \"./f2.go\"\n";
  got = derive(files);
  ASSERT_EQ(got.size(), 9u);  // the import and eight neighbours
  EXPECT_EQ(got[0], "import m/f1.go:2 -> m/f2.go:1");
  EXPECT_EQ(got.back(), "adjacent_modules m/f8.go:1 -> m/f9.go:1");
}

TEST(RelationBundles, CeilingRefusesRatherThanCuts) {
  auto files = [](int imports) {
    std::vector<ReviewFile> out;
    std::string text;
    for (int i = 0; i < imports; ++i) {
      text += "import \"./t" + std::to_string(i) + "\"\n";
      out.push_back({"lib/t" + std::to_string(i) + ".js", "x\n"});
    }
    out.push_back({"a.md", "# a\n"});
    out.push_back({"lib/a.js", text});
    return out;
  };
  // n imports and eight neighbour pairs (lib/a.js and lib/t0.js are linked,
  // so that pair does not count).
  auto corpus = corpusOf(files(56));
  auto ok = deriveV2ReviewRelationBundles(corpus);
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 64u);
  EXPECT_EQ(ok->back().id, "relation-0064");
  EXPECT_EQ(ok->back().ordinal, 64);
  EXPECT_EQ(failureOf(corpusOf(files(57))), "review_plan_too_large");
}

TEST(RelationBundles, BundleShape) {
  auto r = deriveV2ReviewRelationBundles(corpusOf({{"src/app.ts", "import u from './util'\r\n"},
                                                   {"src/util.ts", "   \n\t\n  export {}\n"}}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const auto& b = (*r)[0];
  EXPECT_EQ(b.id, "relation-0001");
  ASSERT_EQ(b.segments.size(), 2u);
  EXPECT_EQ(b.segments[0].text, "import u from './util'\r\n");
  EXPECT_EQ(b.segments[0].role, "entrypoint");
  EXPECT_EQ(b.segments[1].text, "  export {}\n");
  EXPECT_EQ(b.segments[1].start_line, 3);
  EXPECT_EQ(b.locations[1], (reviewcontract::ReviewLocation{"src/util.ts", 3, 3}));
}

TEST(RelationBundles, FirstMeaningfulLine) {
  EXPECT_EQ(firstMeaningfulV2ReviewLine(splitV2ReviewLines("\n \n\t\n")), 1);
  EXPECT_EQ(firstMeaningfulV2ReviewLine(splitV2ReviewLines("\n \nx\n")), 3);
  EXPECT_EQ(splitV2ReviewLines("a\nb").size(), 2u);
  EXPECT_EQ(splitV2ReviewLines("a\nb\n").size(), 2u);
}

TEST(RelationBundles, QuotedValuesAndReferences) {
  EXPECT_EQ(v2ReviewQuotedValues(R"(a "x\"y" 'z' `w` "" "open)"),
            (std::vector<std::string>{R"(x\"y)", "z", "w", ""}));
  EXPECT_EQ(v2ReviewLineReferences("import b from './b'; import a from \"../a\"", ""),
            (std::vector<std::string>{"../a", "./b"}));
  EXPECT_EQ(v2ReviewLineReferences("from ..pkg.mod import x", ""), (std::vector<std::string>{"./pkg/mod"}));
  EXPECT_EQ(v2ReviewLineReferences("IMPORT \"m/x/y\"", "m/x"), (std::vector<std::string>{"y"}));
  EXPECT_EQ(v2ReviewLineReferences("import \"m/xy\"", "m/x"), std::vector<std::string>{});
}

TEST(RelationBundles, TamperedCorpusIsAMismatch) {
  const auto base = corpusOf({{"a.go", "package a\n\nfunc A() {}\n"}, {"b.go", "package a\n"}}, 12);
  ASSERT_EQ(failureOf(base), "ok");
  struct Case {
    std::string name;
    std::function<void(ReviewCorpus&)> edit;
  } cases[] = {
      {"segment text changed", [](ReviewCorpus& c) { c.chunks[0].segments[0].text += "x"; }},
      {"segment line count", [](ReviewCorpus& c) { c.chunks[0].segments[0].end_line += 1; }},
      {"segment role", [](ReviewCorpus& c) { c.chunks[0].segments[0].role = "test"; }},
      {"segment of no file", [](ReviewCorpus& c) { c.chunks[0].segments[0].path = "c.go"; }},
      {"segments out of order", [](ReviewCorpus& c) { std::swap(c.chunks[0], c.chunks[1]); }},
      {"file bytes", [](ReviewCorpus& c) { c.files[0].bytes += 1; }},
      {"file line count", [](ReviewCorpus& c) { c.files[0].line_count += 1; }},
      {"invalid role", [](ReviewCorpus& c) { c.files[0].role = "script"; }},
      {"repeated path", [](ReviewCorpus& c) { c.files.push_back(c.files[0]); }},
      {"file without segments", [](ReviewCorpus& c) { c.files.push_back({"z.go", "production", 1, 1}); }},
  };
  for (const auto& c : cases) {
    auto corpus = base;
    c.edit(corpus);
    EXPECT_EQ(failureOf(corpus), "review_plan_mismatch") << c.name;
  }
}

}  // namespace
}  // namespace brelvox::judge
