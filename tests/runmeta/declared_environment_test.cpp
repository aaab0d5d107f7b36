#include "runmeta/declared_environment.h"
#include "support/build_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brelvox::runmeta {
namespace {

using Strings = std::vector<std::string>;

TEST(DeclaredModels, NormalisationTable) {
  struct Case {
    const char* name;
    std::string model;
    Strings models;
    Strings sorted;     // NormalizeDeclared
    Strings preserved;  // NormalizeDeclaredPreservingModelOrder
    std::string model_after;
  };
  const Case cases[] = {
      {"case duplicates keep the first spelling", "", {"b", "A", "a"}, {"A", "b"}, {"b", "A"}, "A"},
      {"the declared model joins at the end", "c", {"b", "A", "a"}, {"A", "b", "c"}, {"b", "A", "c"}, "c"},
      {"the declared model already listed", "B", {"b", "a"}, {"a", "b"}, {"b", "a"}, "B"},
      {"entries are trimmed", " m2 ", {" m1 ", "m1"}, {"m1", "m2"}, {"m1", "m2"}, "m2"},
      {"nothing declared", "", {}, {}, {}, ""},
      {"only a model", "gpt-4o", {}, {"gpt-4o"}, {"gpt-4o"}, "gpt-4o"},
      {"sorted by lower-case bytes", "", {"Zeta", "alpha", "Beta", "beta-2"}, {"alpha", "Beta", "beta-2", "Zeta"},
       {"Zeta", "alpha", "Beta", "beta-2"}, "alpha"},
  };
  for (const auto& c : cases) {
    DeclaredEnvironment in;
    in.model = c.model;
    in.models = c.models;
    auto sorted = NormalizeDeclared(in);
    ASSERT_TRUE(sorted.has_value()) << c.name << ": " << sorted.error().text();
    EXPECT_EQ(sorted->models, c.sorted) << c.name;
    EXPECT_EQ(sorted->model, c.model_after) << c.name;
    auto kept = NormalizeDeclaredPreservingModelOrder(in);
    ASSERT_TRUE(kept.has_value()) << c.name;
    EXPECT_EQ(kept->models, c.preserved) << c.name;
    EXPECT_EQ(DeclaredModels(in), c.sorted) << c.name;
    EXPECT_EQ(DeclaredModelsPreservingOrder(in), c.preserved) << c.name;
  }
}

TEST(DeclaredModels, Errors) {
  struct Case {
    std::string model;
    Strings models;
    std::string want;
  };
  const Case cases[] = {
      {"", Strings(129, "m"), "models: too many values: 129"},
      {"", {"ok", ""}, "models: value is required"},
      {"", {"gpt 4o"}, "models: identifier contains unsupported characters"},
      {"", {"/models/x"}, "models: absolute paths are not allowed"},
      {"", {std::string(129, 'm')}, "models: identifier exceeds 128 bytes"},
      {"bad model", {}, "model: identifier contains unsupported characters"},  // the field itself first
  };
  for (const auto& c : cases) {
    DeclaredEnvironment in;
    in.model = c.model;
    in.models = c.models;
    auto got = NormalizeDeclared(in);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_TRUE(DeclaredModels(in).empty());
    EXPECT_TRUE(DeclaredModelsPreservingOrder(in).empty());
  }
  // The declared model does not count towards the limit.
  DeclaredEnvironment in;
  in.models = Strings(128, "m");
  in.model = "other";
  EXPECT_TRUE(NormalizeDeclared(in).has_value());
}

TEST(Capabilities, DedupAndSort) {
  struct Case {
    const char* name;
    std::vector<Capability> in;
    std::vector<Capability> want;
  };
  const Case cases[] = {
      {"same name ignoring case and same version: first kept", {{"Git", "1"}, {"git", "1"}}, {{"Git", "1"}}},
      {"same name, other versions: both, lower version first", {{"Git", "2"}, {"git", "10"}}, {{"git", "10"}, {"Git", "2"}}},
      {"versions compare with case", {{"x", "b"}, {"X", "B"}}, {{"X", "B"}, {"x", "b"}}},
      {"names by lower case", {{"zeta", ""}, {"Alpha", ""}, {"beta", "1"}}, {{"Alpha", ""}, {"beta", "1"}, {"zeta", ""}}},
      {"trimmed before comparing", {{" fs ", " 1.0 "}, {"FS", "1.0"}}, {{"fs", "1.0"}}},
      {"empty stays empty", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = normalizeCapabilities("skills", c.in);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Capabilities, Errors) {
  EXPECT_EQ(normalizeCapabilities("tools", std::vector<Capability>(129, {"t", ""})).error().text(),
            "tools: too many values: 129");
  EXPECT_EQ(normalizeCapabilities("skills", {{"", "1"}}).error().text(), "skills.name: value is required");
  EXPECT_EQ(normalizeCapabilities("mcp_servers", {{"fs", "1 0"}}).error().text(),
            "mcp_servers.version: identifier contains unsupported characters");
  EXPECT_TRUE(normalizeCapabilities("skills", std::vector<Capability>(128, {"s", ""})).has_value());
}

DeclaredEnvironment sample() {
  DeclaredEnvironment d;
  d.client = {"brelvox", "1.6.41", "2026-11-05T08:11:26Z", "a0cc7f0"};
  d.agent = {"claude", "2.0.1", "claude", "3", "builtin"};
  d.provider = "anthropic";
  d.model = "claude-sonnet-4.5";
  d.models = {"claude-haiku-4.5"};
  d.requested_effort = "high";
  d.effective_effort = "medium";
  d.execution_mode = "cli";
  d.platform = {"linux", "amd64"};
  d.capabilities.skills = {{"pdf", "1.2"}};
  d.capabilities.mcp_servers = {{"github", ""}, {"filesystem", "0.3"}};
  d.sandbox_profile = "docker/default";
  return d;
}

TEST(NormalizeDeclared, FieldsAreCheckedInOrderAndNamed) {
  struct Case {
    std::string DeclaredEnvironment::*field;
    std::string want;
  };
  const Case cases[] = {
      {&DeclaredEnvironment::provider, "provider: identifier contains unsupported characters"},
      {&DeclaredEnvironment::requested_effort, "requested_effort: identifier contains unsupported characters"},
      {&DeclaredEnvironment::execution_mode, "execution_mode: identifier contains unsupported characters"},
      {&DeclaredEnvironment::sandbox_profile, "sandbox_profile: identifier contains unsupported characters"},
  };
  for (const auto& c : cases) {
    DeclaredEnvironment d = sample();
    d.*(c.field) = "bad value";
    EXPECT_EQ(NormalizeDeclared(d).error().text(), c.want);
  }
  DeclaredEnvironment d = sample();
  d.client.commit = "/abs";
  d.agent.manifest_source = "has space";
  d.platform.arch = "x 86";
  EXPECT_EQ(NormalizeDeclared(d).error().text(), "client.commit: absolute paths are not allowed");
  d.client.commit = "ok";
  EXPECT_EQ(NormalizeDeclared(d).error().text(), "agent.manifest_source: identifier contains unsupported characters");
  d.agent.manifest_source = "ok";
  EXPECT_EQ(NormalizeDeclared(d).error().text(), "platform.arch: identifier contains unsupported characters");
}

TEST(NormalizeDeclared, TrimsWithoutTouchingTheInput) {
  DeclaredEnvironment d = sample();
  d.agent.name = "  claude ";
  d.capabilities.tools = {{"Bash", ""}, {"bash", ""}};
  const DeclaredEnvironment before = d;
  auto n = NormalizeDeclared(d);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(d, before);
  EXPECT_EQ(n->agent.name, "claude");
  EXPECT_EQ(n->models, (Strings{"claude-haiku-4.5", "claude-sonnet-4.5"}));
  EXPECT_EQ(n->capabilities.mcp_servers, (std::vector<Capability>{{"filesystem", "0.3"}, {"github", ""}}));
  EXPECT_EQ(n->capabilities.tools, (std::vector<Capability>{{"Bash", ""}}));
  // Normalising is idempotent.
  EXPECT_EQ(NormalizeDeclared(*n).value(), *n);
}

std::string to_json(const DeclaredEnvironment& d, bool indent) {
  json::Writer w(indent);
  WriteDeclaredEnvironment(w, d);
  return w.take();
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(DeclaredEnvironmentJSON, Golden) {
  const auto d = NormalizeDeclared(sample()).value();
  const std::string got = to_json(d, true);
  const std::string golden = std::string(brelvox::test::source_dir()) + "/tests/runmeta/testdata/declared_environment.json";
  EXPECT_EQ(got, read_file(golden));

  auto back = ReadDeclaredEnvironmentStrict(json::parse(got).value(), "");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, d);
}

TEST(DeclaredEnvironmentJSON, EmptyDeclarationKeepsItsRecordsAndDropsEmptyLists) {
  EXPECT_EQ(to_json(DeclaredEnvironment{}, false),
            R"({"client":{"name":"","version":"","build":"","commit":""},)"
            R"("agent":{"name":"","version":"","manifest_id":"","manifest_version":"","manifest_source":""},)"
            R"("provider":"","model":"","requested_effort":"","effective_effort":"","execution_mode":"",)"
            R"("platform":{"os":"","arch":""},"capabilities":{},"sandbox_profile":""})");
}

TEST(DeclaredEnvironmentJSON, Reading) {
  const auto doc = json::parse(R"({"Client":{"name":"brelvox","extra":1},"models":["a",null],
      "capabilities":{"skills":[{"name":"pdf","version":"1"}],"tools":null},"provider":null})").value();
  auto lenient = ReadDeclaredEnvironment(doc, "run_metadata");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().text();
  EXPECT_EQ(lenient->client.name, "brelvox");
  EXPECT_EQ(lenient->models, (Strings{"a", ""}));
  EXPECT_EQ(lenient->capabilities.skills, (std::vector<Capability>{{"pdf", "1"}}));

  auto strict = ReadDeclaredEnvironmentStrict(doc, "run_metadata");
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().text().find("extra"), std::string::npos) << strict.error().text();

  const auto wrong = json::parse(R"({"capabilities":{"skills":[{"name":7}]}})").value();
  auto bad = ReadDeclaredEnvironment(wrong, "run_metadata");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("run_metadata.capabilities.skills[0].name"), std::string::npos)
      << bad.error().text();
}

}  // namespace
}  // namespace brelvox::runmeta
