#include "judge/testparser/output_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brelvox::judge::testparser {
namespace {

std::vector<std::string> names(ParsedOutput& out) {
  std::vector<std::string> list;
  for (const auto& p : NewParsers(out)) list.push_back(p->Name());
  return list;
}

class namedParser : public OutputParser {
 public:
  bool CanParse(std::string_view) const override { return false; }
  std::string Name() const override { return "extra"; }
  Status Parse(std::string_view) override { return {}; }
};

// The registry is the process's own, so one test follows it from start-up
// on.
TEST(TestParserRegistry, RegistrationAndUse) {
  RegisterBuiltinParsers();
  RegisterBuiltinParsers();
  ParsedOutput out;
  ASSERT_EQ(names(out), (std::vector<std::string>{"gotest", "k6"}));

  // Each parser of the list fills its own part of the one target.
  const std::string text = "=== RUN TestA\n--- PASS: TestA (0.00s)\n=== k6 smoke ===\nhttp_reqs...: 5 1/s\n";
  for (const auto& p : NewParsers(out)) {
    ASSERT_TRUE(p->CanParse(text)) << p->Name();
    ASSERT_TRUE(p->Parse(text)) << p->Name();
  }
  ASSERT_TRUE(out.GoTests);
  EXPECT_EQ(out.GoTests->Tests.size(), 1u);
  ASSERT_TRUE(out.K6Suites);
  EXPECT_EQ(out.K6Suites->Suites[0].Metrics.TotalRequests, 5);

  // Readers and a writer at once: every reader sees the built-in parsers
  // first, in order.
  std::atomic<bool> misordered{false};
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        for (int n = 0; n < 200; ++n) {
          ParsedOutput target;
          const auto list = names(target);
          if (list.size() < 2 || list[0] != "gotest" || list[1] != "k6") misordered = true;
        }
      });
    }
    Register([](ParsedOutput&) -> std::unique_ptr<OutputParser> { return std::make_unique<namedParser>(); });
  }
  EXPECT_FALSE(misordered);
  EXPECT_EQ(names(out), (std::vector<std::string>{"gotest", "k6", "extra"}));
}

}  // namespace
}  // namespace brelvox::judge::testparser
