#include "judge/testparser/parsed_output.h"

namespace brelvox::judge::testparser {
namespace {

bool noSuites(const K6Result* r) { return r == nullptr || r->Suites.empty(); }

}  // namespace

bool HasFailed(const K6Result* r) {
  if (noSuites(r)) return false;
  for (const auto& s : r->Suites) {
    if (!s.Passed) return true;
  }
  return false;
}

double PerfSuiteP95(const K6Result* r) {
  if (noSuites(r)) return 0;
  for (const auto& s : r->Suites) {
    if (s.Name == "performance" && s.Metrics.P95LatencyMs > 0) return s.Metrics.P95LatencyMs;
  }
  for (const auto& s : r->Suites) {
    if (s.Metrics.P95LatencyMs > 0) return s.Metrics.P95LatencyMs;
  }
  return 0;
}

double AvgErrorRate(const K6Result* r) {
  if (noSuites(r)) return -1;
  // In floating point: request counts are read from outside and may be as
  // large as the 64-bit range, so an integer sum could wrap around.
  double weighted = 0;
  double requests = 0;
  for (const auto& s : r->Suites) {
    if (s.Metrics.TotalRequests <= 0) continue;
    const auto n = static_cast<double>(s.Metrics.TotalRequests);
    weighted += n * s.Metrics.ErrorRate;
    requests += n;
  }
  return requests > 0 ? weighted / requests : -1;
}

double AvgChecksPassRate(const K6Result* r) {
  if (noSuites(r)) return -1;
  double passed = 0;
  double total = 0;
  for (const auto& s : r->Suites) {
    if (s.Checks.Total <= 0) continue;
    passed += static_cast<double>(s.Checks.Passed);
    total += static_cast<double>(s.Checks.Total);
  }
  return total > 0 ? 100 * passed / total : -1;
}

double AvgThroughput(const K6Result* r) {
  if (noSuites(r)) return -1;
  double sum = 0;
  int n = 0;
  for (const auto& s : r->Suites) {
    if (s.Metrics.RequestsPerSec <= 0) continue;
    sum += s.Metrics.RequestsPerSec;
    ++n;
  }
  return n > 0 ? sum / n : -1;
}

double FailurePenalty(const K6Result* r) {
  if (noSuites(r)) return 1;
  std::size_t failed = 0;
  for (const auto& s : r->Suites) {
    if (!s.Passed) ++failed;
  }
  if (failed == 0) return 1;
  return failed < r->Suites.size() ? 0.6 : 0.3;
}

double AvgP95LatencyMs(const K6Result* r) {
  if (noSuites(r)) return 0;
  double sum = 0;
  int n = 0;
  for (const auto& s : r->Suites) {
    if (s.Metrics.P95LatencyMs <= 0) continue;
    sum += s.Metrics.P95LatencyMs;
    ++n;
  }
  return n > 0 ? sum / n : 0;
}

std::string ToJSON(const ParsedOutput& out) {
  json::Writer w;
  json::write_fields(w, out);
  return w.take();
}

}  // namespace brelvox::judge::testparser
