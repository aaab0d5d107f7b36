// Submission archives at the size limits: building and self-validating a
// 50 MiB, 500-file submission with one incompressible 10 MiB file; reading it
// back; and the same reader on a zero-filled bomb at the expansion-ratio
// limit. Reports MB/s of expanded data and the process's peak resident size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/gzip.h"
#include "base/tar.h"
#include "challenge/archive.h"

namespace {

using namespace brelvox;
using namespace brelvox::challenge;

double peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// 10 MiB of random bytes and 499 text-like files: 49.9 MiB in all.
const std::vector<ArchiveFile>& submission_files() {
  static const std::vector<ArchiveFile> files = [] {
    std::vector<ArchiveFile> out;
    std::mt19937_64 rng(42);
    std::string noise(10u << 20, '\0');
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(noise.data() + i, &v, 8);
    }
    out.push_back({"assets/noise.bin", std::move(noise)});
    const std::size_t each = ((50u << 20) - (10u << 20) - (64u << 10)) / 499;
    for (int i = 0; i < 499; ++i) {
      std::string text;
      text.reserve(each);
      while (text.size() < each) {
        text += "func handler" + std::to_string(rng() % 100000) + "(w http.ResponseWriter) { return }\n";
      }
      text.resize(each);
      out.push_back({"pkg" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".go", std::move(text)});
    }
    return out;
  }();
  return files;
}

std::int64_t total_bytes(const std::vector<ArchiveFile>& files) {
  std::int64_t n = 0;
  for (const auto& f : files) n += static_cast<std::int64_t>(f.data.size());
  return n;
}

void BM_BuildAndValidateSubmission(benchmark::State& state) {
  const auto& files = submission_files();
  for (auto _ : state) {
    auto built = BuildSubmissionArchive(files);
    if (!built) {
      state.SkipWithError(built.error().text().c_str());
      return;
    }
    auto back = ValidateSubmissionArchive(built->bytes, DefaultArchiveLimits(), built->checksum);
    if (!back) {
      state.SkipWithError(back.error().text().c_str());
      return;
    }
    state.counters["compressed_MiB"] = static_cast<double>(built->bytes.size()) / (1 << 20);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(files));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_BuildAndValidateSubmission)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadSubmission(benchmark::State& state) {
  const auto& files = submission_files();
  auto built = BuildSubmissionArchive(files);
  if (!built) {
    state.SkipWithError(built.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto back = ValidateSubmissionArchive(built->bytes, DefaultArchiveLimits(), "");
    if (!back) {
      state.SkipWithError(back.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(back->files.data());
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(files));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ReadSubmission)->Unit(benchmark::kMillisecond)->Iterations(5);

// A 10 MiB file of zeros compresses about a thousand times; the reader must
// stop once it has inflated the ratio's worth.
void BM_RejectBombAtRatioLimit(benchmark::State& state) {
  TarWriter tar;
  tar.add_file("src/zero", std::string(10u << 20, '\0'));
  auto gz = gzip_compress(tar.finish());
  if (!gz) {
    state.SkipWithError("compress");
    return;
  }
  std::uint64_t inflated_limit = DefaultArchiveLimits().max_expansion_ratio * gz->size();
  for (auto _ : state) {
    auto r = ValidateSubmissionArchive(*gz, DefaultArchiveLimits(), "");
    const auto* rej = r ? nullptr : r.error().as<ArchiveRejection>();
    if (!rej || rej->category != "expansion_ratio") {
      state.SkipWithError("bomb was not refused for its ratio");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(inflated_limit));
  state.counters["compressed_KiB"] = static_cast<double>(gz->size()) / 1024;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_RejectBombAtRatioLimit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
