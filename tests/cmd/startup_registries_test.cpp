// What the program sets up when it starts, before any command runs: the
// classifiers of stored AI events and the test-output parsers are registered.

#include <gtest/gtest.h>

#include "cmd/client/commands.h"
#include "eventparser/registry.h"
#include "judge/testparser/output_parser.h"

namespace brelvox::cmd {
namespace {

std::vector<std::string> parserNames() {
  judge::testparser::ParsedOutput out;
  std::vector<std::string> names;
  for (const auto& p : judge::testparser::NewParsers(out)) names.push_back(p->Name());
  return names;
}

TEST(Startup, TheStartedProgramHoldsItsClassifiersAndTestOutputParsers) {
  // Each test runs in a process of its own: nothing is registered yet.
  ASSERT_EQ(eventparser::ParserFor("claude"), nullptr);
  ASSERT_TRUE(parserNames().empty());

  std::string arg0 = "brelvox", arg1 = "version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  ASSERT_EQ(run_main(2, argv), 0);

  for (const char* type : {"antigravity", "claude", "claude_code", "codex", "codex_cli", "opencode", "qwen"}) {
    auto p = eventparser::ParserFor(type);
    ASSERT_NE(p, nullptr) << type;
    EXPECT_NE(p->AgentType(), "") << type;
  }
  EXPECT_EQ(eventparser::ParserFor("claude_code")->AgentType(), "claude");
  EXPECT_EQ(eventparser::ParserFor("qwen")->AgentType(), "claude");
  EXPECT_EQ(eventparser::ParserFor("codex_cli")->AgentType(), "codex");
  // An unknown type, and "passive", get the passthrough classifier.
  ASSERT_NE(eventparser::ParserFor("unknown-agent"), nullptr);
  EXPECT_EQ(eventparser::ParserFor("unknown-agent")->AgentType(), "");
  EXPECT_EQ(eventparser::ParserFor("passive"), eventparser::ParserFor("unknown-agent"));

  EXPECT_EQ(parserNames(), (std::vector<std::string>{"gotest", "k6"}));
}

}  // namespace
}  // namespace brelvox::cmd
