// The source corpus and its relation bundles over a tree of 10,000 files:
// 8,000 reviewable files filling the largest configurable corpus (16 MiB in
// 62 chunks), every line scanned for references (most name nothing in the
// tree, so each walks the whole resolution order), and 2,000 files excluded
// as dependencies, caches, binaries and generated copies. Reports the time of
// each step and the process's peak resident size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "judge/relation_bundles.h"
#include "judge/source_corpus.h"
#include "logging/logging.h"

namespace {

using namespace brelvox;
using namespace brelvox::judge;

double peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

std::string source_text(int i, std::size_t size) {
  std::string text = "package p" + std::to_string(i % 100) + "\n\nimport (\n\t\"fmt\"\n)\n";
  int line = 0;
  while (text.size() < size) {
    // A reference that resolves to nothing every few lines, plain code between.
    if (line % 4 == 0) {
      text += "import helper" + std::to_string(line) + " from \"./missing/h" + std::to_string(line) + "\"\n";
    } else {
      text += "func f" + std::to_string(line) + "(x int) int { return x * " + std::to_string(i) + " }\n";
    }
    ++line;
  }
  text.resize(size - 1);
  text += '\n';
  return text;
}

const std::vector<reviewcontract::ReviewFile>& tree() {
  static const std::vector<reviewcontract::ReviewFile> files = [] {
    std::vector<reviewcontract::ReviewFile> out;
    out.push_back({"go.mod", "module demo/shop\n\ngo 1.22\n"});
    out.push_back({"cmd/server/main.go", "package main\n\nimport \"demo/shop/pkg0\"\n\nfunc main() {}\n"});
    for (int i = 0; i < 7998; ++i) {
      out.push_back({"pkg" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".go", source_text(i, 2000)});
    }
    for (int i = 0; i < 2000; ++i) {
      switch (i % 4) {
        case 0: out.push_back({"node_modules/lib" + std::to_string(i) + "/index.js", "module.exports = 1;\n"}); break;
        case 1: out.push_back({".git/objects/" + std::to_string(i), "blob"}); break;
        case 2: out.push_back({"assets/img" + std::to_string(i) + ".png", "PNG"}); break;
        default: out.push_back({"pkg" + std::to_string((i - 3) % 100) + "/file" + std::to_string(i - 3) + ".gen.go",
                                "package p\n"});
      }
    }
    return out;
  }();
  return files;
}

reviewcontract::ReviewLimits largest_limits() {
  reviewcontract::ReviewLimits l;
  l.source_chunk_bytes = 262144;
  l.max_eligible_bytes = 16777216;
  return l;
}

void BM_BuildCorpus(benchmark::State& state) {
  logging::SetupClient(false, logging::discard_writer());
  const auto& files = tree();
  for (auto _ : state) {
    auto corpus = buildReviewCorpus(files, largest_limits());
    if (!corpus) {
      state.SkipWithError(corpus.error().text().c_str());
      return;
    }
    state.counters["chunks"] = static_cast<double>(corpus->chunks.size());
    state.counters["eligible_files"] = static_cast<double>(corpus->files.size());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_BuildCorpus)->Unit(benchmark::kMillisecond);

void BM_DeriveRelations(benchmark::State& state) {
  logging::SetupClient(false, logging::discard_writer());
  auto corpus = buildReviewCorpus(tree(), largest_limits());
  if (!corpus) {
    state.SkipWithError(corpus.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto bundles = deriveV2ReviewRelationBundles(*corpus);
    if (!bundles) {
      state.SkipWithError(bundles.error().text().c_str());
      return;
    }
    state.counters["relations"] = static_cast<double>(bundles->size());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DeriveRelations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
