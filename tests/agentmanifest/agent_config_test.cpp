#include "agentmanifest/agent_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "agentmanifest/log_capture.h"
#include "base/json.h"

namespace brelvox::agentmanifest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::ScopedLogCapture;

class AgentConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "agentconfig-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    path_ = home_ / ".brelvox" / "config.json";
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    SetActive(Default());
    fs::remove_all(home_);
  }

  void write(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The names of the file's "agents" elements, in order.
  std::vector<std::string> file_names() const {
    std::vector<std::string> out;
    auto doc = json::parse(read());
    EXPECT_TRUE(doc.has_value());
    for (const auto& e : (*doc)["agents"]) out.push_back(e.is_object() && e.contains("name") ? e["name"].dump() : e.dump());
    return out;
  }
  static std::string builtins_without(const std::string& skip) {
    std::string out;
    for (const auto& raw : builtinRawAgents()) {
      if (raw.find("\"name\":\"" + skip + "\"") != std::string::npos) continue;
      if (!out.empty()) out += ",";
      out += raw;
    }
    return out;
  }

  // A registry that InitAgentRegistry must replace.
  static Registry with_marker() {
    auto marker = ParseLayer(SourceLocal, R"({"agents":[{"name":"marker","format":"chat","hosts":["m"]}]})");
    return Merge({BuiltinLayer(), *marker});
  }

  fs::path home_, path_;
  std::optional<std::string> old_home_;
};

TEST_F(AgentConfig, FirstStartCreatesTheFileWithTheBuiltins) {
  ScopedLogCapture logs;
  EXPECT_EQ(AgentConfigPath(), path_.string());
  InitAgentRegistry();

  struct stat st{};
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string text = read();
  EXPECT_TRUE(text.starts_with("{\n  \"agents\": [\n    {\n      \"name\": \"claude\",\n      \"binary\": \"claude\",\n"))
      << text;
  EXPECT_TRUE(text.ends_with("    }\n  ]\n}\n")) << text;
  EXPECT_THAT(text, HasSubstr(R"("openai_base_url=\"${OPENAI_BASE_URL}\"")"));
  EXPECT_EQ(file_names().size(), 8u);

  auto active = Active();
  EXPECT_EQ(active->Names().size(), 8u);
  for (const auto& n : active->Names()) EXPECT_EQ(active->Resolve(n)->Source, "builtin") << n;
  EXPECT_EQ(active->LeastTrustedSource(), "builtin");
  ASSERT_EQ(logs->with_message("agent config created").size(), 1u);
  EXPECT_THAT(logs->with_message("agent config created")[0].line, HasSubstr("agents=8"));

  // A second start leaves the file alone.
  auto before = fs::last_write_time(path_);
  ASSERT_TRUE(EnsureAgentConfig().has_value());
  EXPECT_EQ(fs::last_write_time(path_), before);
  EXPECT_EQ(read(), text);
}

TEST_F(AgentConfig, MissingBuiltinIsAppendedAndEditsAndUnknownMembersStay) {
  // claude is edited, qwen is missing, and the file carries members and
  // number spellings of its own.
  std::string claude_edit = R"({"name": "claude", "binary": "/opt/claude/bin/claude", "format": "anthropic", "hosts": ["api.anthropic.com"], "x_weight": 1.50})";
  std::string others = builtins_without("qwen");
  others = others.substr(others.find("},{") + 2);  // drop the built-in claude
  write("{\"theme\": {\"colors\": [1, 2.0]},\n \"agents\": [" + claude_edit + "," + others +
        "],\n \"note\": \"keep <me> & me\"}");

  ScopedLogCapture logs;
  auto path = EnsureAgentConfig();
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_THAT(file_names(), ElementsAre("\"claude\"", "\"codex\"", "\"zidovuva\"", "\"antigravity\"", "\"gemini\"",
                                        "\"opencode\"", "\"agent\"", "\"qwen\""));
  const std::string text = read();
  // Member order and values kept; the edited element keeps its bytes.
  EXPECT_LT(text.find("\"theme\""), text.find("\"agents\""));
  EXPECT_LT(text.find("\"agents\""), text.find("\"note\""));
  EXPECT_THAT(text, HasSubstr("2.0"));
  EXPECT_THAT(text, HasSubstr("1.50"));
  EXPECT_THAT(text, HasSubstr("/opt/claude/bin/claude"));
  EXPECT_THAT(text, HasSubstr(R"("note": "keep \u003cme\u003e \u0026 me")"));
  ASSERT_EQ(logs->with_message("agent config merge-added builtins").size(), 1u);
  EXPECT_THAT(logs->with_message("agent config merge-added builtins")[0].line, HasSubstr("added=1"));
  EXPECT_EQ(logs->with_message("agent config merge-add builtin").size(), 1u);

  Registry r = LoadAgentRegistry();
  auto claude = r.Resolve("claude");
  ASSERT_TRUE(claude.has_value());
  EXPECT_EQ(claude->BinaryName(), "/opt/claude/bin/claude");
  EXPECT_EQ(claude->Source, "local");
  EXPECT_EQ(*r.Resolve("/opt/claude/bin/claude"), *claude);
  EXPECT_EQ(r.Resolve("qwen")->Source, "builtin");
  EXPECT_EQ(r.LeastTrustedSource(), "local");

  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AgentConfig, NullOrAbsentAgentsGetAllBuiltins) {
  for (const std::string doc : {R"({"agents": null, "keep": true})", "{}", "null"}) {
    SCOPED_TRACE(doc);
    write(doc);
    ASSERT_TRUE(EnsureAgentConfig().has_value());
    EXPECT_EQ(file_names().size(), 8u);
    if (doc.find("keep") != std::string::npos) {
      EXPECT_THAT(read(), HasSubstr("\"keep\": true"));
      EXPECT_EQ(read().find("null"), std::string::npos);  // the null member became the list
    }
  }
}

TEST_F(AgentConfig, ProblemsCostOnlyTheFile) {
  struct Case {
    std::string name;
    std::string doc;
    std::string warning;         // the warning that falls back to the built-ins; empty: the file applies
    std::string error_part = "";  // part of the warning's error
    bool untouched = true;
  } cases[] = {
      {"empty file", "", "agent config setup failed; using builtin agents only", "parse agent config " },
      {"not JSON", "{agents", "agent config setup failed; using builtin agents only", "parse agent config "},
      {"agents not a list", R"({"agents": "claude"})", "agent config setup failed; using builtin agents only",
       "agents: expected array"},
      {"wrong-typed element", R"({"agents": [1, {"name": "claude", "format": "anthropic", "hosts": "x"}]})",
       "agent config invalid; using builtin agents only", "agentmanifest: parse local layer: agents[0]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.doc);
    SetActive(with_marker());
    ScopedLogCapture logs;
    InitAgentRegistry();
    auto warnings = logs->with_message(c.warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0].line, HasSubstr(c.error_part));
    EXPECT_THAT(Active()->Names(), ElementsAre("claude", "codex", "zidovuva", "antigravity", "gemini", "opencode", "qwen", "agent"));
    EXPECT_EQ(Active()->Resolve("claude")->Source, "builtin");
    if (c.untouched) {
      EXPECT_EQ(read(), c.doc);
    } else {
      // The file is still extended: element 1 names nobody, claude is present.
      EXPECT_EQ(file_names().size(), 2u + 7u);
    }
  }
}

TEST_F(AgentConfig, InvalidElementsAreDroppedAlone) {
  write(R"({"agents": [{"name": "odd", "format": "smoke-signals", "hosts": ["h"]},
                       {"name": "mine", "format": "chat", "hosts": ["mine.example"], "local_proxy_ports": [8123]}]})");
  ScopedLogCapture logs;
  InitAgentRegistry();
  EXPECT_EQ(logs->with_message("dropping invalid manifest").size(), 1u);
  auto r = Active();
  EXPECT_FALSE(r->Resolve("odd").has_value());
  EXPECT_EQ(r->Resolve("mine")->Source, "local");
  EXPECT_EQ(r->LocalProxyRouteForPort(8123)->Format, "chat");
  EXPECT_EQ(r->Names().size(), 9u);
}

TEST_F(AgentConfig, RefusesToReplaceSomethingThatIsNotItsFile) {
  // A link in place of the file is read, but not replaced through.
  fs::create_directories(path_.parent_path());
  const fs::path elsewhere = home_ / "elsewhere.json";
  const std::string doc = R"({"agents": [{"name": "claude", "format": "anthropic", "hosts": ["h"]}]})";
  std::ofstream(elsewhere) << doc;
  fs::create_symlink(elsewhere, path_);
  ScopedLogCapture logs;
  InitAgentRegistry();
  auto warnings = logs->with_message("agent config setup failed; using builtin agents only");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0].line, HasSubstr("write agent config: refusing to replace"));
  EXPECT_TRUE(fs::is_symlink(path_));
  std::ifstream in(elsewhere);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), doc);

  // A directory in its place cannot be read.
  fs::remove(path_);
  fs::create_directories(path_);
  auto ensured = EnsureAgentConfig();
  ASSERT_FALSE(ensured.has_value());
  EXPECT_TRUE(ensured.error().text().starts_with("read agent config: ")) << ensured.error().text();
}

TEST_F(AgentConfig, PathWithoutHome) {
  ::setenv("HOME", "", 1);
  EXPECT_EQ(AgentConfigPath(), "./.brelvox/config.json");
  ::unsetenv("HOME");
  EXPECT_EQ(AgentConfigPath(), "./.brelvox/config.json");
}

}  // namespace
}  // namespace brelvox::agentmanifest
