#include "judge/testparser/k6_parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/text.h"
#include "judge/testparser/line_reader.h"
#include "judge/testparser/testparser_log.h"

namespace brelvox::judge::testparser {
namespace {

// ✓ is U+2713, ✗ U+2717 and µ U+00B5; RE2 reads patterns as UTF-8.
const RE2& reSuiteHeader() {
  static const RE2 re(R"(=== k6 (\S+) ===)");
  return re;
}
const RE2& reChecks() {
  static const RE2 re(R"([✓✗]\s+checks\.*:\s+([\d.]+)%\s+✓\s+(\d+)\s+✗\s+(\d+))");
  return re;
}
const RE2& reHTTPDuration() {
  static const RE2 re(R"(http_req_duration\.*:\s+avg=([\d.]+)(µs|ms|s).*p\(95\)=([\d.]+)(µs|ms|s))");
  return re;
}
const RE2& reScenario() {
  static const RE2 re(R"([✓✗]\s*\{\s*scenario:(\S+)\s*\}\.*:\s+avg=([\d.]+)(µs|ms|s).*p\(95\)=([\d.]+)(µs|ms|s))");
  return re;
}
const RE2& reHTTPReqs() {
  static const RE2 re(R"([✓✗]?\s*http_reqs\.*:\s+(\d+)\s+([\d.]+)/s)");
  return re;
}
const RE2& reHTTPFailed() {
  static const RE2 re(R"([✓✗]?\s*http_req_failed\.*:\s+([\d.]+)%)");
  return re;
}
const RE2& reThreshold() {
  static const RE2 re(R"(^\s+([✓✗])\s+(\S+))");
  return re;
}

constexpr std::string_view kCheck = "\u2713";
constexpr std::string_view kCross = "\u2717";

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// A number the summary printed; text that is not one (such as "1.2.3") or
// that does not fit counts as 0.
double number(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

std::int64_t count(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

bool marked(std::string_view line) { return line.starts_with(kCheck) || line.starts_with(kCross); }

}  // namespace

double durationToMs(double val, std::string_view unit) {
  if (unit == "s") return val * 1000;
  if (unit == "\u00b5s") return val / 1000;
  return val;
}

bool isThresholdMetric(std::string_view s) {
  return s.find("http_") != std::string_view::npos || s == "checks" || s.find('{') != std::string_view::npos;
}

std::vector<k6Section> splitK6Sections(std::string_view output) {
  std::vector<k6Section> sections;
  lineReader lines(output);
  std::string_view line;
  std::size_t start = 0;
  bool open = false;
  // A section's content is every line after its header up to the next
  // header: the very bytes of the output in between.
  std::size_t contentStart = 0;
  while (lines.next(line, start)) {
    re2::StringPiece name;
    if (RE2::PartialMatch(line, reSuiteHeader(), &name)) {
      if (open) sections.back().content = output.substr(contentStart, start - contentStart);
      sections.push_back(k6Section{std::string(view(name)), {}});
      open = true;
      contentStart = std::min(output.size(), start + line.size() + 1);
    }
  }
  if (open) sections.back().content = output.substr(contentStart);
  return sections;
}

K6Suite parseK6Suite(std::string name, std::string_view content) {
  K6Suite suite;
  suite.Name = std::move(name);
  lineReader lines(content);
  std::string_view raw;
  while (lines.next(raw)) {
    const std::string_view line = trim_space(raw);
    const bool scenario = line.find("scenario:") != std::string_view::npos;
    re2::StringPiece a, b, c, d, e;
    // The first pattern that matches decides what the line is; a line
    // marked with a check or a cross is a threshold result as well, so a
    // failed latency or throughput threshold still fails the suite.
    // Each pattern needs a literal of its own, so a line without it is not
    // run through the pattern: most lines of a summary match none.
    auto has = [&](std::string_view literal) { return line.find(literal) != std::string_view::npos; };
    bool metricLine = true;
    if (has("checks") && RE2::PartialMatch(line, reChecks(), &a, &b, &c)) {
      suite.Checks.PassRate = number(view(a));
      suite.Checks.Passed = count(view(b));
      suite.Checks.Failed = count(view(c));
      suite.Checks.Total = saturatingSum(suite.Checks.Passed, suite.Checks.Failed);
      if (suite.Checks.Failed > 0) suite.Passed = false;
    } else if (has("http_req_duration") && RE2::PartialMatch(line, reHTTPDuration(), &a, &b, &c, &d)) {
      if (!scenario && !marked(line)) {
        suite.Metrics.AvgLatencyMs = durationToMs(number(view(a)), view(b));
        suite.Metrics.P95LatencyMs = durationToMs(number(view(c)), view(d));
      }
    } else if (scenario && RE2::PartialMatch(line, reScenario(), &e, &a, &b, &c, &d)) {
      suite.Scenarios.push_back(K6Scenario{std::string(view(e)), durationToMs(number(view(a)), view(b)),
                                           durationToMs(number(view(c)), view(d))});
    } else if (has("http_reqs") && RE2::PartialMatch(line, reHTTPReqs(), &a, &b)) {
      if (!scenario) {
        suite.Metrics.TotalRequests = count(view(a));
        suite.Metrics.RequestsPerSec = number(view(b));
      }
    } else if (has("http_req_failed") && RE2::PartialMatch(line, reHTTPFailed(), &a)) {
      if (!scenario) {
        suite.Metrics.ErrorRate = number(view(a));
        if (suite.Metrics.ErrorRate > 0) suite.Passed = false;
      }
    } else {
      metricLine = false;
    }
    if (metricLine && !marked(line)) continue;
    if ((has(kCheck) || has(kCross)) && RE2::PartialMatch(raw, reThreshold(), &a, &b) && isThresholdMetric(view(b))) {
      const bool passed = view(a) == kCheck;
      suite.Thresholds.push_back(K6Threshold{std::string(view(b)), passed});
      if (!passed) suite.Passed = false;
    }
  }
  return suite;
}

bool k6Parser::CanParse(std::string_view output) const { return output.find("=== k6 ") != std::string_view::npos; }

Status k6Parser::Parse(std::string_view output) {
  const auto& log = testparserLog();
  const auto sections = splitK6Sections(output);
  if (sections.empty()) {
    log.debug("k6: no suite sections found");
    return {};
  }
  const bool debug = log.enabled(logging::Level::Debug);
  K6Result result;
  result.Suites.reserve(sections.size());
  for (const auto& section : sections) {
    K6Suite suite = parseK6Suite(section.name, section.content);
    if (debug) {
      log.debug("k6: parsed suite", {{"name", suite.Name},
                                     {"passed", suite.Passed},
                                     {"checks_total", suite.Checks.Total},
                                     {"checks_passed", suite.Checks.Passed},
                                     {"avg_latency_ms", suite.Metrics.AvgLatencyMs},
                                     {"p95_latency_ms", suite.Metrics.P95LatencyMs},
                                     {"rps", suite.Metrics.RequestsPerSec},
                                     {"error_rate", suite.Metrics.ErrorRate}});
    }
    result.Suites.push_back(std::move(suite));
  }
  std::int64_t passed = 0;
  for (const auto& s : result.Suites) passed += s.Passed ? 1 : 0;
  log.info("k6: parsed", {{"suites", static_cast<std::int64_t>(result.Suites.size())},
                          {"passed", passed},
                          {"avg_p95_ms", AvgP95LatencyMs(&result)}});
  out_.K6Suites = std::move(result);
  return {};
}

}  // namespace brelvox::judge::testparser
