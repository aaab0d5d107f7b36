#include "client/client_hello.h"

#include <gtest/gtest.h>

#include "buildinfo/build_info.h"

namespace brelvox::client {
namespace {

std::string client_json() {
  return fmt::format(R"("client":{{"name":"brelvox","version":"{}","build":"{}","commit":"{}"}})", buildinfo::Version,
                     buildinfo::Build, buildinfo::Commit);
}

TEST(ClientHello, CarriesBuildAgentAndPlatform) {
  auto hello = BuildClientHello("passive", "builtin", "cli", nullptr);
  ASSERT_TRUE(hello) << hello.error().text();
  hello->agent_selection_pending = true;
  protocol::Message m{.type = "client_hello", .client_hello = *hello};
  EXPECT_EQ(protocol::EncodeMessage(m),
            R"({"type":"client_hello","client_hello":{"agent_type":"passive","agent_selection_pending":true,)"
            R"("manifest_source":"builtin","run_metadata":{)" +
                client_json() +
                R"(,"agent":{"name":"passive","version":"","manifest_id":"passive","manifest_version":"",)"
                R"("manifest_source":"builtin"},"provider":"","model":"","requested_effort":"","effective_effort":"",)"
                R"("execution_mode":"cli","platform":{"os":")" +
                std::string(BuildOS()) + R"(","arch":")" + std::string(BuildArch()) +
                R"("},"capabilities":{},"sandbox_profile":""}}})");
}

TEST(ClientHello, TakesTheRunMetadataFile) {
  RunMetadataConfig only_version{.schema_version = 1};
  auto bare = BuildClientHello("claude", "local", "diagnostic", &only_version);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->run_metadata->model, "");
  EXPECT_TRUE(bare->run_metadata->models.empty());
  EXPECT_EQ(bare->run_metadata->execution_mode, "diagnostic");
  EXPECT_FALSE(bare->agent_selection_pending);

  RunMetadataConfig c{.schema_version = 1,
                      .provider = "anthropic",
                      .model = "  claude-sonnet-4 ",
                      .requested_effort = "high",
                      .available_skills = {{"pdf", "2"}, {"PDF", "2"}, {"pdf", "1"}},
                      .available_tools = {{"bash", ""}},
                      .sandbox_profile = "docker"};
  auto full = BuildClientHello("claude", "local", "cli", &c);
  ASSERT_TRUE(full) << full.error().text();
  const auto& d = *full->run_metadata;
  EXPECT_EQ(d.model, "claude-sonnet-4");
  EXPECT_EQ(d.models, std::vector<std::string>{"claude-sonnet-4"});
  EXPECT_EQ(d.provider, "anthropic");
  EXPECT_EQ(d.capabilities.skills, (std::vector<runmeta::Capability>{{"pdf", "1"}, {"pdf", "2"}}));
  EXPECT_EQ(d.capabilities.tools.size(), 1u);
  EXPECT_TRUE(d.capabilities.mcp_servers.empty());
  EXPECT_EQ(d.sandbox_profile, "docker");

  auto sections = runMetadataSectionPresence(&d);
  EXPECT_TRUE(sections.identity);
  EXPECT_TRUE(sections.model);
  EXPECT_TRUE(sections.capabilities);
  EXPECT_TRUE(sections.sandbox);
  auto none = runMetadataSectionPresence(nullptr);
  EXPECT_FALSE(none.identity || none.model || none.capabilities || none.sandbox);
  runmeta::DeclaredEnvironment empty;
  auto bare_sections = runMetadataSectionPresence(&empty);
  EXPECT_FALSE(bare_sections.identity || bare_sections.model || bare_sections.capabilities || bare_sections.sandbox);
}

TEST(ClientHello, IdentifierRuleErrorsNameTheField) {
  auto bad_agent = BuildClientHello("my agent", "builtin", "cli", nullptr);
  ASSERT_FALSE(bad_agent);
  EXPECT_EQ(bad_agent.error().text(), "agent.name: identifier contains unsupported characters");
  RunMetadataConfig c{.schema_version = 1, .effective_effort = "C:\\x"};
  auto bad_effort = BuildClientHello("claude", "builtin", "cli", &c);
  ASSERT_FALSE(bad_effort);
  EXPECT_EQ(bad_effort.error().text(), "effective_effort: absolute paths are not allowed");
}

}  // namespace
}  // namespace brelvox::client
