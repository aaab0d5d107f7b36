#include "judge/testparser/go_test_parser.h"

#include <re2/re2.h>

#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/text.h"
#include "judge/testparser/line_reader.h"
#include "judge/testparser/testparser_log.h"

namespace brelvox::judge::testparser {
namespace {

const RE2& reRun() {
  static const RE2 re(R"(^=== RUN\s+(\S+))");
  return re;
}

const RE2& reResult() {
  static const RE2 re(R"(^--- (PASS|FAIL|SKIP): (\S+) \((\d+\.\d+)s\))");
  return re;
}

bool isK6Header(std::string_view line) { return trim_space(line).starts_with("=== k6 "); }

// Lines of the runner itself, never a test's own output.
bool isRunnerLine(std::string_view line) {
  return line.starts_with("---") || line.starts_with("===") || line.starts_with("PASS") ||
         line.starts_with("FAIL") || line.starts_with("ok ");
}

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

}  // namespace

std::size_t findK6Start(std::string_view output) {
  lineReader lines(output);
  std::string_view line;
  std::size_t start = 0;
  while (lines.next(line, start)) {
    if (isK6Header(line)) return start;
  }
  return output.size();
}

bool goTestParser::CanParse(std::string_view output) const {
  return output.find("=== RUN") != std::string_view::npos || output.find("--- PASS:") != std::string_view::npos ||
         output.find("--- FAIL:") != std::string_view::npos;
}

Status goTestParser::Parse(std::string_view output) {
  const auto& log = testparserLog();
  const bool debug = log.enabled(logging::Level::Debug);

  // Every running test collects every output line seen since its "=== RUN"
  // line, so the lines are kept once and a running test holds only where
  // its own lines begin. Copying each line into every running test would
  // cost the number of running tests (with t.Parallel, possibly thousands)
  // for every line of the log.
  std::vector<std::string_view> collected;
  std::unordered_map<std::string_view, std::size_t> running;
  GoTestResult result;

  lineReader lines(output.substr(0, findK6Start(output)));
  std::string_view raw;
  while (lines.next(raw)) {
    const std::string_view line = trim_space(raw);
    re2::StringPiece name;
    re2::StringPiece status;
    re2::StringPiece seconds;
    // The patterns are anchored at these prefixes; testing them first spares
    // the patterns for the many lines that are a test's own output.
    if (line.starts_with("=== RUN") && RE2::PartialMatch(line, reRun(), &name)) {
      running.insert_or_assign(view(name), collected.size());
      if (debug) log.debug("go test: run", {{"test", view(name)}});
    } else if (line.starts_with("--- ") && RE2::PartialMatch(line, reResult(), &status, &name, &seconds)) {
      GoTest test;
      test.Name = std::string(view(name));
      test.Status = to_lower_ascii(view(status));
      auto duration = parse_duration(std::string(view(seconds)) + "s");
      test.Duration = duration ? *duration : std::chrono::nanoseconds(0);
      if (auto it = running.find(view(name)); it != running.end()) {
        if (test.Status == "fail") {
          for (std::size_t i = it->second; i < collected.size(); ++i) {
            if (i > it->second) test.Message += '\n';
            test.Message += collected[i];
          }
        }
        running.erase(it);
        if (running.empty()) collected.clear();
      }
      if (test.Status == "pass") {
        ++result.Passed;
      } else if (test.Status == "fail") {
        ++result.Failed;
      } else {
        ++result.Skipped;
      }
      if (debug) {
        log.debug("go test: result", {{"test", test.Name}, {"status", test.Status}, {"duration", test.Duration}});
      }
      result.Tests.push_back(std::move(test));
    } else if (!line.empty() && !isRunnerLine(line) && !running.empty()) {
      collected.push_back(line);
    }
  }

  if (result.Tests.empty()) {
    log.debug("go test: no tests found in output");
    return {};
  }
  log.info("go test: parsed", {{"total", static_cast<std::int64_t>(result.Tests.size())},
                               {"passed", result.Passed},
                               {"failed", result.Failed},
                               {"skipped", result.Skipped}});
  out_.GoTests = std::move(result);
  return {};
}

}  // namespace brelvox::judge::testparser
