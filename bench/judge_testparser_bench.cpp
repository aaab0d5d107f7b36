// The test-output parsers over 100 MB logs: a Go verbose test run (tests
// with sub-tests, log lines and a failure in every twentieth test), the same
// size with 1,000 parallel tests all running at once (every output line
// belongs to each of them), and 100 MB of k6 end-of-test summaries. Reports
// the throughput and the process's peak resident size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "judge/testparser/go_test_parser.h"
#include "judge/testparser/k6_parser.h"
#include "logging/logging.h"

namespace {

using namespace brelvox;
using namespace brelvox::judge::testparser;

constexpr std::size_t kLogBytes = 100u << 20;

double peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void quiet() {
  static const bool done = [] {
    logging::SetupClient(false, logging::discard_writer());
    return true;
  }();
  (void)done;
}

const std::string& goLog() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kLogBytes + 4096);
    for (int t = 0; out.size() < kLogBytes; ++t) {
      const std::string name = "TestHandler" + std::to_string(t);
      out += "=== RUN   " + name + "\n";
      for (int s = 0; s < 4; ++s) {
        out += "=== RUN   " + name + "/case_" + std::to_string(s) + "\n";
        out += "    handler_test.go:" + std::to_string(40 + s) + ": request " + std::to_string(s) +
               " answered with status 200 after 3ms and a body of 512 bytes\n";
      }
      const bool fail = t % 20 == 0;
      out += std::string("--- ") + (fail ? "FAIL: " : "PASS: ") + name + " (0.01s)\n";
      for (int s = 0; s < 4; ++s) {
        out += std::string("    --- ") + (fail && s == 3 ? "FAIL: " : "PASS: ") + name + "/case_" +
               std::to_string(s) + " (0.00s)\n";
      }
    }
    out += "FAIL\nFAIL\texample.com/service\t12.345s\n";
    return out;
  }();
  return text;
}

const std::string& parallelLog() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kLogBytes + 4096);
    constexpr int kParallel = 1000;
    out += "=== RUN   TestAll\n";
    for (int i = 0; i < kParallel; ++i) {
      out += "=== RUN   TestAll/p" + std::to_string(i) + "\n=== PAUSE TestAll/p" + std::to_string(i) + "\n";
    }
    for (int line = 0; out.size() < kLogBytes - 100000; ++line) {
      out += "    all_test.go:12: step " + std::to_string(line) + " of a long parallel run\n";
    }
    out += "--- PASS: TestAll (30.00s)\n";
    for (int i = 0; i < kParallel; ++i) out += "    --- PASS: TestAll/p" + std::to_string(i) + " (29.00s)\n";
    return out;
  }();
  return text;
}

const std::string& k6Log() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kLogBytes + 4096);
    for (int s = 0; out.size() < kLogBytes; ++s) {
      out += "=== k6 suite" + std::to_string(s) + " ===\n"
             "     ✓ status is 200\n"
             "     ✓ checks.........................: 100.00% ✓ 3000     ✗ 0\n"
             "     data_received..................: 1.2 MB  40 kB/s\n"
             "     http_req_blocked...............: avg=12.5µs  min=2µs    med=4µs    max=1.2ms  p(90)=8µs    p(95)=10µs\n"
             "     ✓ http_req_duration..............: avg=12.34ms min=1.2ms  med=10ms   max=120ms  p(90)=20ms   p(95)=25.5ms\n"
             "     http_req_duration..............: avg=12.34ms min=1.2ms  med=10ms   max=120ms  p(90)=20ms   p(95)=25.5ms\n"
             "     ✓ { scenario:ramp }............: avg=100ms   min=1ms    med=90ms   max=1s     p(90)=200ms  p(95)=0.3s\n"
             "     http_req_failed................: 0.00%   ✓ 0        ✗ 3000\n"
             "     http_reqs......................: 3000    99.9/s\n"
             "     iteration_duration.............: avg=1s      min=1s     med=1s     max=1.1s   p(90)=1s     p(95)=1s\n"
             "     vus............................: 10      min=10     max=10\n\n";
    }
    return out;
  }();
  return text;
}

void run(benchmark::State& state, const std::string& text, bool k6) {
  quiet();
  std::size_t items = 0;
  for (auto _ : state) {
    ParsedOutput out;
    if (k6) {
      k6Parser p(out);
      (void)p.Parse(text);
      items = out.K6Suites ? out.K6Suites->Suites.size() : 0;
    } else {
      goTestParser p(out);
      (void)p.Parse(text);
      items = out.GoTests ? out.GoTests->Tests.size() : 0;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["items"] = static_cast<double>(items);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_GoTestLog(benchmark::State& state) { run(state, goLog(), false); }
void BM_GoTestParallelLog(benchmark::State& state) { run(state, parallelLog(), false); }
void BM_K6Summaries(benchmark::State& state) { run(state, k6Log(), true); }

BENCHMARK(BM_GoTestLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GoTestParallelLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_K6Summaries)->Unit(benchmark::kMillisecond);

}  // namespace
