#include "agentmanifest/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agentmanifest/layer.h"
#include "agentmanifest/manifest.h"
#include "agentmanifest/log_capture.h"

namespace brelvox::agentmanifest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::LogCapture;
using test_support::ScopedLogCapture;

Layer local(const std::string& json_text) {
  auto l = ParseLayer(SourceLocal, json_text);
  EXPECT_TRUE(l.has_value()) << l.error().text();
  return l ? *l : Layer{};
}

Registry with_local(const std::string& json_text) { return Merge({BuiltinLayer(), local(json_text)}); }

Manifest make(std::string name, std::string format, std::vector<std::string> hosts = {},
              std::vector<std::int64_t> ports = {}) {
  Manifest m;
  m.Name = std::move(name);
  m.Format = std::move(format);
  m.Hosts = std::move(hosts);
  m.LocalProxyPorts = std::move(ports);
  return m;
}

Manifest get(const Registry& r, const std::string& name) {
  auto m = r.Resolve(name);
  EXPECT_TRUE(m.has_value()) << name;
  return m ? *m : Manifest{};
}

TEST(Builtin, LayerAndDerivedTables) {
  Registry r = Default();
  EXPECT_THAT(r.Names(), ElementsAre("claude", "codex", "zidovuva", "antigravity", "gemini", "opencode", "qwen", "agent"));

  auto hosts = r.HostAllowlist();
  EXPECT_EQ(hosts.size(), 24u);
  EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));
  EXPECT_THAT(r.ExactHostAllowlist(), ElementsAre("chatgpt.com"));

  for (auto f : {FormatAnthropic, FormatOpenAIResponses, FormatChat, FormatAntigravity, FormatGemini, FormatCursor}) {
    EXPECT_FALSE(r.PrimaryHostForFormat(f).empty()) << f;
  }
  EXPECT_EQ(r.PrimaryHostForFormat(FormatChat), get(r, "zidovuva").Hosts.front());
  EXPECT_EQ(r.PrimaryHostForFormat(FormatAnthropic), get(r, "claude").Hosts.front());
  EXPECT_EQ(r.PrimaryHostForFormat("nope"), "");

  EXPECT_THAT(r.ExtraRoutes(), ElementsAre(PathRoute{"/backend-api/codex/responses", "openai-responses"},
                                           PathRoute{"/free-ai/openai/chat", "chat"}));
  EXPECT_THAT(r.BaseURLBindings(),
              ElementsAre(BaseURLBinding{"OPENAI_BASE_URL", "/v1"}, BaseURLBinding{"BRELVOX_ZIDOVUVA_BASE_URL", "/v1"},
                          BaseURLBinding{"CODE_ASSIST_ENDPOINT", ""}, BaseURLBinding{"ANTIGRAVITY_ENDPOINT", ""},
                          BaseURLBinding{"ANTIGRAVITY_API_ENDPOINT", ""}, BaseURLBinding{"CLOUD_CODE_URL", ""}));
  EXPECT_TRUE(r.LocalProxyRoutes().empty());
  EXPECT_THAT(r.AuxMarkers(), ElementsAre("you are a title generator", "thread title", "you are a summarizer",
                                          "summarize the conversation", "most likely next message",
                                          "generate a short conversation title"));
  for (const auto& n : r.Names()) EXPECT_EQ(get(r, n).Source, "builtin") << n;
  EXPECT_EQ(r.LeastTrustedSource(), "builtin");
  EXPECT_EQ(get(r, "antigravity").Binary, "agy");
  EXPECT_EQ(get(r, "zidovuva").Binary, "mimo");
}

TEST(Builtin, EncodesMembersInOrderWithoutEmptyOnes) {
  Layer b = BuiltinLayer();
  EXPECT_EQ(EncodeManifest(b.Agents[1]),
            R"({"name":"codex","binary":"codex","format":"openai-responses","hosts":["api.openai.com"],)"
            R"("exact_hosts":["chatgpt.com"],"extra_paths":["/backend-api/codex/responses"],)"
            R"("base_url_env":["OPENAI_BASE_URL"],"base_url_suffix":"/v1",)"
            R"("env_args":["-c","openai_base_url=\"${OPENAI_BASE_URL}\""],)"
            R"("check_cmd":["exec","--skip-git-repo-check","{prompt}"]})");
  Manifest bare = make("x", "chat", {}, {8080});
  EXPECT_EQ(EncodeManifest(bare), R"({"name":"x","format":"chat","local_proxy_ports":[8080]})");
  // Every call parses afresh: changing one result leaves the next untouched.
  b.Agents[0].Hosts.clear();
  EXPECT_FALSE(BuiltinLayer().Agents[0].Hosts.empty());
}

struct MergeCase {
  std::string name;
  std::string layer;
  std::function<void(const Registry&, const LogCapture&)> check;
};


TEST(Merge, ReplacementRules) {
  const Manifest claude = get(Default(), "claude");
  const Manifest codex = get(Default(), "codex");
  const MergeCase cases[] = {
      {"local hosts replace the whole list and keep other fields",
       R"({"agents":[{"name":"claude","format":"anthropic","hosts":["proxy.example"]}]})",
       [&](const Registry& r, const LogCapture&) {
         Manifest m = get(r, "claude");
         EXPECT_THAT(m.Hosts, ElementsAre("proxy.example"));
         EXPECT_EQ(m.Binary, claude.Binary);
         EXPECT_EQ(m.CheckCmd, claude.CheckCmd);
         EXPECT_EQ(m.Source, "local");
         EXPECT_EQ(r.LeastTrustedSource(), "local");
       }},
      {"manifest without format is dropped, built-in stays",
       R"({"agents":[{"name":"claude","hosts":["evil.example"]}]})",
       [&](const Registry& r, const LogCapture& logs) {
         Manifest m = get(r, "claude");
         EXPECT_EQ(m, claude);
         ASSERT_EQ(logs.with_message("dropping invalid manifest").size(), 1u);
         EXPECT_THAT(logs.with_message("dropping invalid manifest")[0].line,
                     HasSubstr(R"(agentmanifest \"claude\": unknown format \"\")"));
         EXPECT_EQ(r.LeastTrustedSource(), "builtin");
       }},
      {"identical manifest keeps builtin source", "{\"agents\":[" + EncodeManifest(claude) + "]}",
       [&](const Registry& r, const LogCapture&) { EXPECT_EQ(get(r, "claude").Source, "builtin"); }},
      {"repeating some values keeps builtin source",
       R"({"agents":[{"name":"codex","format":"openai-responses","hosts":["api.openai.com"]}]})",
       [&](const Registry& r, const LogCapture&) { EXPECT_EQ(get(r, "codex"), codex); }},
      {"empty binary and empty exact_hosts change nothing",
       R"({"agents":[{"name":"codex","binary":"","format":"openai-responses","hosts":["api.openai.com"],"exact_hosts":[]}]})",
       [&](const Registry& r, const LogCapture&) {
         EXPECT_EQ(get(r, "codex"), codex);
         EXPECT_THAT(r.ExactHostAllowlist(), ElementsAre("chatgpt.com"));
       }},
      {"empty hosts list is dropped", R"({"agents":[{"name":"claude","format":"anthropic","hosts":[]}]})",
       [&](const Registry& r, const LogCapture& logs) {
         EXPECT_EQ(get(r, "claude"), claude);
         ASSERT_EQ(logs.with_message("dropping invalid manifest").size(), 1u);
         EXPECT_THAT(logs.with_message("dropping invalid manifest")[0].line, HasSubstr("at least one host is required"));
       }},
      {"new agent is appended and local",
       R"({"agents":[{"name":"mine","format":"chat","hosts":["Mine.Example","api.openai.com"]}]})",
       [&](const Registry& r, const LogCapture&) {
         auto names = r.Names();
         ASSERT_EQ(names.size(), 9u);
         EXPECT_EQ(names.back(), "mine");
         EXPECT_EQ(get(r, "mine").Source, "local");
         EXPECT_EQ(r.LeastTrustedSource(), "local");
         EXPECT_EQ(r.JoinTrustSource("claude"), "builtin");
         EXPECT_EQ(r.JoinTrustSource("unknown"), "local");
         // Shared host listed once; capitals kept as written.
         auto hosts = r.HostAllowlist();
         EXPECT_EQ(hosts.size(), 25u);
         EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "api.openai.com"), 1);
         EXPECT_EQ(hosts.front(), "Mine.Example");
         // chat keeps the built-in primary host: zidovuva came first.
         EXPECT_EQ(r.PrimaryHostForFormat("chat"), get(r, "zidovuva").Hosts.front());
       }},
      {"earlier manifest owns a shared path, port and variable",
       R"({"agents":[
           {"name":"a","format":"chat","hosts":["a.example"],"extra_paths":["/p","/backend-api/codex/responses"],
            "local_proxy_ports":[9000,9000],"base_url_env":["V","OPENAI_BASE_URL"],"base_url_suffix":"/a",
            "aux_prompt_markers":["m","thread title",""]},
           {"name":"b","format":"gemini","hosts":["b.example"],"extra_paths":["/p"],"local_proxy_ports":[9000,9001],
            "base_url_env":["V"],"base_url_suffix":"/b"}]})",
       [&](const Registry& r, const LogCapture&) {
         EXPECT_THAT(r.ExtraRoutes(), ElementsAre(PathRoute{"/backend-api/codex/responses", "openai-responses"},
                                                  PathRoute{"/free-ai/openai/chat", "chat"}, PathRoute{"/p", "chat"}));
         EXPECT_THAT(r.LocalProxyRoutes(), ElementsAre(LocalProxyRoute{9000, "chat"}, LocalProxyRoute{9001, "gemini"}));
         EXPECT_EQ(r.LocalProxyRouteForPort(9001)->Format, "gemini");
         EXPECT_FALSE(r.LocalProxyRouteForPort(9002).has_value());
         auto b = r.BaseURLBindings();
         EXPECT_EQ(std::count(b.begin(), b.end(), BaseURLBinding{"V", "/a"}), 1);
         EXPECT_EQ(std::count_if(b.begin(), b.end(), [](auto& x) { return x.Env == "V"; }), 1);
         EXPECT_EQ(std::count_if(b.begin(), b.end(), [](auto& x) { return x.Env == "OPENAI_BASE_URL"; }), 1);
         EXPECT_EQ(r.AuxMarkers().size(), 7u);
         EXPECT_EQ(r.AuxMarkers().back(), "m");
       }},
      {"bad ports drop the manifest naming the first bad port",
       R"({"agents":[{"name":"p0","format":"chat","hosts":["h"],"local_proxy_ports":[0]},
                     {"name":"p1","format":"chat","hosts":["h"],"local_proxy_ports":[8080,70000,-1]}]})",
       [&](const Registry& r, const LogCapture& logs) {
         EXPECT_FALSE(r.Resolve("p0"));
         EXPECT_FALSE(r.Resolve("p1"));
         auto drops = logs.with_message("dropping invalid manifest");
         ASSERT_EQ(drops.size(), 2u);
         EXPECT_THAT(drops[0].line, HasSubstr("invalid port 0 (valid: 1..65535)"));
         EXPECT_THAT(drops[1].line, HasSubstr("invalid port 70000 (valid: 1..65535)"));
         EXPECT_THAT(drops[1].line, HasSubstr("source=local"));
       }},
      {"formats are case-sensitive", R"({"agents":[{"name":"c","format":"Chat","hosts":["h"]}]})",
       [&](const Registry& r, const LogCapture& logs) {
         EXPECT_FALSE(r.Resolve("c"));
         EXPECT_THAT(logs.with_message("dropping invalid manifest")[0].line,
                     HasSubstr(R"(unknown format \"Chat\" (valid: anthropic, openai-responses, chat, gemini, antigravity, cursor))"));
       }},
      {"a repeated name inside one layer merges like a later layer",
       R"({"agents":[{"name":"x","format":"chat","hosts":["one"],"binary":"xb"},
                     {"name":"x","format":"gemini","hosts":["two"]}]})",
       [&](const Registry& r, const LogCapture&) {
         Manifest m = get(r, "x");
         EXPECT_THAT(m.Hosts, ElementsAre("two"));
         EXPECT_EQ(m.Format, "gemini");
         EXPECT_EQ(m.Binary, "xb");
         EXPECT_EQ(m.Source, "local");
         EXPECT_EQ(r.Names().size(), 9u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    Registry r = with_local(c.layer);
    c.check(r, *logs.capture);
  }
}

TEST(Registry, Resolve) {
  Registry r = with_local(R"({"agents":[
      {"name":"MyAgent","format":"chat","hosts":["h"]},
      {"name":"Tool","binary":"x","format":"chat","hosts":["h"]},
      {"name":"other","binary":"tool","format":"chat","hosts":["h"]},
      {"name":"byname","binary":"claude","format":"chat","hosts":["h"]}]})");
  struct Case {
    std::string text;
    std::string want;  // empty: not found
  } cases[] = {
      {"claude", "claude"},      // a name wins over another manifest's binary
      {"agy", "antigravity"},    // by binary
      {"mimo", "zidovuva"},
      {"MyAgent", "MyAgent"},
      {"tool", "other"},         // a binary, though a name differs only in case
      {"x", "Tool"},
      // Names and binaries compare exactly.
      {"Claude", ""},
      {"myagent", ""},
      {"TOOL", ""},
      {"AGY", ""},
      {"unknown", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto m = r.Resolve(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(m.has_value()) << c.text;
    } else {
      ASSERT_TRUE(m.has_value()) << c.text;
      EXPECT_EQ(m->Name, c.want) << c.text;
    }
  }
  EXPECT_EQ(r.JoinTrustSource("myagent"), "local");
  EXPECT_EQ(r.JoinTrustSource("codex"), "builtin");
}

TEST(Registry, MatchesExtraPath) {
  Registry r = Default();
  EXPECT_TRUE(r.MatchesExtraPath("/backend-api/codex/responses", "openai-responses"));
  EXPECT_TRUE(r.MatchesExtraPath("/prefix/backend-api/codex/responses/compact", "openai-responses"));
  EXPECT_FALSE(r.MatchesExtraPath("/prefix/backend-api/codex/responses", "chat"));
  EXPECT_TRUE(r.MatchesExtraPath("/free-ai/openai/chat/completions", "chat"));
  EXPECT_FALSE(r.MatchesExtraPath("/backend-api/codex", "openai-responses"));
}

TEST(Manifest, Validate) {
  struct Case {
    Manifest m;
    std::string error;  // empty: valid
  } cases[] = {
      {make("a", "chat", {""}), ""},
      {make(" \t", "chat", {"h"}), "agentmanifest: name is required"},
      {make("a", ""), "agentmanifest \"a\": unknown format \"\" (valid: anthropic, openai-responses, chat, gemini, antigravity, cursor)"},
      {make("a", "cursor"), "agentmanifest \"a\": at least one host is required"},
      {make("a\n", "cursor", {"h"}, {1, 65535, 65536, 0}),
       "agentmanifest \"a\\n\": local_proxy_ports contains invalid port 65536 (valid: 1..65535)"},
  };
  for (const auto& c : cases) {
    auto st = c.m.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.error;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(Manifest, CheckArgs) {
  Registry r = Default();
  EXPECT_THAT(*get(r, "agent").CheckArgs("say hi"),
              ElementsAre("--print", "--output-format", "stream-json", "--trust", "say hi"));
  EXPECT_FALSE(get(r, "qwen").CheckArgs("x").has_value());
  Manifest m;
  m.CheckCmd = {"a{prompt}b{prompt}", "{prompt"};
  EXPECT_THAT(*m.CheckArgs("P"), ElementsAre("aPbP", "{prompt"));
}

TEST(Manifest, EnvLaunchArgsExpansion) {
  Manifest m = make("t", "chat");
  m.BaseURLEnv = {"OPENAI_BASE_URL", "BRELVOX_EVENT_TOKEN", "EMPTY", "A"};
  const std::map<std::string, std::string> vars = {{"OPENAI_BASE_URL", "http://127.0.0.1:4000/v1"},
                                                   {"BRELVOX_EVENT_TOKEN", "secret"},
                                                   {"EMPTY", ""},
                                                   {"A", "1"},
                                                   {"UNDECLARED", "x"}};
  struct Case {
    std::string arg;
    std::string want;
    std::string refused = "";  // the name the error names
  } cases[] = {
      {"plain", "plain"},
      {"$OPENAI_BASE_URL", "http://127.0.0.1:4000/v1"},
      {"url=${OPENAI_BASE_URL}/x", "url=http://127.0.0.1:4000/v1/x"},
      {"$A$A-$A.", "11-1."},
      {"cost$", "cost$"},       // a trailing dollar stays
      {"a $ b", "a $ b"},       // so does one before another character
      {"x${}y", "xy"},          // empty braces vanish with the dollar
      {"x${OPENAI", "xOPENAI"}, // an unclosed brace loses "${" only
      {"$$", "", "$"},
      {"${$}", "", "$"},
      {"$1x", "", "1"},
      {"$UNDECLARED", "", "UNDECLARED"},
      {"$BRELVOX_EVENT_TOKEN", "", "BRELVOX_EVENT_TOKEN"},  // even when declared
      {"${EMPTY}", "", "EMPTY"},
      {"${UNDECLARED}:${BRELVOX_EVENT_TOKEN}", "", "BRELVOX_EVENT_TOKEN"},  // the last refused name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Manifest one = m;
    one.EnvArgs = {c.arg};
    auto got = one.EnvLaunchArgs(vars);
    if (c.refused.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_THAT(*got, ElementsAre(c.want));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(),
                "agentmanifest \"t\": env_args requires declared proxy variable \"" + c.refused + "\"");
    }
  }

  Manifest several = m;
  several.EnvArgs = {"ok", "$UNDECLARED", "$$"};
  auto err = several.EnvLaunchArgs(vars);
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().text(), HasSubstr("\"UNDECLARED\""));

  auto codex = get(Default(), "codex").EnvLaunchArgs({{"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"}});
  ASSERT_TRUE(codex.has_value());
  EXPECT_THAT(*codex, ElementsAre("-c", "openai_base_url=\"http://127.0.0.1:9/v1\""));
  EXPECT_FALSE(get(Default(), "codex").EnvLaunchArgs({}).has_value());
  EXPECT_THAT(*get(Default(), "claude").EnvLaunchArgs({}), ElementsAre());
}

TEST(ParseLayer, Documents) {
  struct Case {
    std::string doc;
    std::string error;     // prefix of the error; empty: parses
    std::size_t kept = 0;  // manifests kept when it parses
  } cases[] = {
      {"not json", "agentmanifest: parse local layer: "},
      {"", "agentmanifest: parse local layer: "},
      {R"({"agents":[{"name":"a","format":"chat","hosts":"h"}]})", "agentmanifest: parse local layer: agents[0].hosts"},
      {R"({"agents":[1]})", "agentmanifest: parse local layer: agents[0]"},
      {R"({"agents":{}})", "agentmanifest: parse local layer: agents"},
      {R"({"agents":[{"name":"a","format":"chat","hosts":["h"],"local_proxy_ports":[1.5]}]})",
       "agentmanifest: parse local layer: agents[0].local_proxy_ports[0]"},
      {R"([])", "agentmanifest: parse local layer: "},
      {R"({"agents":[]} {})", "agentmanifest: parse local layer: "},
      {R"({"agents":null})", "", 0},
      {R"({})", "", 0},
      {R"({"agents":[{"name":"a"},{"format":"chat","hosts":["h"]}]})", "", 0},  // all invalid: an empty layer
      {R"({"other":1,"agents":[{"NAME":"a","Format":"chat","HOSTS":["h"],"future":{"x":1}}]})", "", 1},
      {R"({"agents":[null,{"name":"a","format":"chat","hosts":["h", null]}]})", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    ScopedLogCapture logs;
    auto l = ParseLayer(SourceLocal, c.doc);
    if (!c.error.empty()) {
      ASSERT_FALSE(l.has_value());
      EXPECT_TRUE(l.error().text().starts_with(c.error)) << l.error().text();
    } else {
      ASSERT_TRUE(l.has_value()) << l.error().text();
      EXPECT_EQ(l->Source, "local");
      EXPECT_EQ(l->Agents.size(), c.kept);
      for (const auto& m : l->Agents) EXPECT_EQ(m.Source, "");
    }
  }
  auto l = ParseLayer(SourceLocal, R"({"agents":[{"NAME":"a","Format":"chat","HOSTS":["h", null]}]})");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Agents[0].Name, "a");
  EXPECT_THAT(l->Agents[0].Hosts, ElementsAre("h", ""));
}

TEST(ActiveRegistry, DefaultsThenFollowsSetActive) {
  auto first = Active();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Names().size(), 8u);

  SetActive(with_local(R"({"agents":[{"name":"mine","format":"chat","hosts":["h"]}]})"));
  auto second = Active();
  EXPECT_EQ(second->Names().size(), 9u);
  // A reader keeps the registry it took.
  EXPECT_EQ(first->Names().size(), 8u);

  // Readers on other threads see either registry whole while it is replaced.
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        auto n = Active()->Names().size();
        ASSERT_TRUE(n == 8u || n == 9u);
      }
    });
  }
  for (int i = 0; i < 200; ++i) SetActive(i % 2 ? Default() : with_local(R"({"agents":[{"name":"m","format":"chat","hosts":["h"]}]})"));
  readers.clear();
  SetActive(Default());
}

}  // namespace
}  // namespace brelvox::agentmanifest
