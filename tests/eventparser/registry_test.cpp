// Registration at start-up and lookup by agent type.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "eventparser/event_fixtures.h"
#include "eventparser/registry.h"

namespace brelvox::eventparser {
namespace {

TEST(Registry, BuiltinTypes) {
  (void)test::parser("claude");  // registers
  struct Case {
    std::string_view key, type;
  } cases[] = {
      {"antigravity", "antigravity"}, {"claude", "claude"}, {"claude_code", "claude"}, {"codex", "codex"},
      {"codex_cli", "codex"},         {"opencode", "opencode"}, {"passive", ""},     {"qwen", "claude"},
      {"cursor", ""},                 {"", ""},                 {"Claude", ""},
  };
  for (const auto& c : cases) {
    auto p = ParserFor(c.key);
    ASSERT_NE(p, nullptr) << c.key;
    EXPECT_EQ(p->AgentType(), c.type) << c.key;
  }
  EXPECT_EQ(ParserFor("claude_code"), ParserFor("claude"));
  EXPECT_EQ(ParserFor("qwen"), ParserFor("claude"));
  EXPECT_EQ(ParserFor("cursor"), ParserFor("passive"));  // the fallback
  // Registering again changes nothing a caller sees.
  ASSERT_TRUE(RegisterBuiltinParsers().has_value());
  EXPECT_EQ(ParserFor("codex_cli")->AgentType(), "codex");
}

class FixedParser : public EventParser {
 public:
  std::string AgentType() const override { return "test-agent"; }
  ParsedEvent Parse(const RawEvent& event) const override {
    ParsedEvent pe;
    pe.Raw = event;
    pe.Summary = "fixed";
    return pe;
  }
};

TEST(Registry, LaterRegistrationReplaces) {
  auto first = std::make_shared<const FixedParser>();
  auto second = std::make_shared<const FixedParser>();
  Register(first);
  EXPECT_EQ(ParserFor("test-agent"), first);
  Register(second);
  EXPECT_EQ(ParserFor("test-agent"), second);
  registerAlias("test-alias", first);
  EXPECT_EQ(ParserFor("test-alias"), first);
}

TEST(Registry, ParseFromManyThreadsWhileRegistering) {
  (void)test::parser("claude");
  const RawEvent e = test::event("claude", "user_message", "<system-reminder>x</system-reminder>Fix the test");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (ParserFor(e.AgentType)->Parse(e).CleanContent != "Fix the test") ++wrong;
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 200; ++i) registerAlias("churn", ParserFor("codex"));
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace brelvox::eventparser
