#include "taskgen/provider_config.h"

#include <gtest/gtest.h>

#include <map>
#include <openssl/sha.h>

#include "proxy/log_capture.h"

namespace brelvox::taskgen {
namespace {

using namespace std::chrono_literals;
using proxy::testing::LogCapture;

EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::pair<std::string, bool> {
    auto it = vars.find(name);
    if (it == vars.end()) return {"", false};
    return {it->second, true};
  };
}

std::string digest(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out = "sha256:";
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

TEST(ProviderConfig, ResolvesOneProviderWithNormalisedFields) {
  auto got = ResolveOpenAIProviders(" OpenAI ", env({{"AI_PROVIDER_OPENAI_MODEL", "  gpt-4o "},
                                                    {"AI_PROVIDER_OPENAI_BASE_URL", " https://api.example.com/v1/// "},
                                                    {"AI_PROVIDER_OPENAI_API_KEY", " sk-x "},
                                                    {"AI_PROVIDER_OPENAI_CAPABILITIES", "STRUCTURED_OUTPUTS"}}));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  const auto& p = got->front();
  EXPECT_EQ(p.Name(), "openai");
  EXPECT_EQ(p.Model(), "gpt-4o");
  EXPECT_EQ(p.EndpointID(), digest("https://api.example.com/v1"));
  EXPECT_TRUE(p.HasCapability("structured_outputs"));
  EXPECT_FALSE(p.HasCapability("Structured_outputs"));
  EXPECT_EQ(p.String(), "openai/gpt-4o@" + digest("https://api.example.com/v1"));

  // Trailing slashes do not change the endpoint.
  auto same = ResolveOpenAIProviders("openai", env({{"AI_PROVIDER_OPENAI_MODEL", "m"},
                                                    {"AI_PROVIDER_OPENAI_BASE_URL", "https://api.example.com/v1"}}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->front().EndpointID(), p.EndpointID());
  EXPECT_TRUE(same->front().Capabilities().empty());
}

TEST(ProviderConfig, ListRejectionsAreLoggedWithReasonOrdinalAndCount) {
  struct Case {
    std::string list;
    std::string error;
    std::string reason;
    std::string ordinal;
    std::string count;
  };
  const Case cases[] = {
      {"OpenAI,openai", "AI provider entry 2 is duplicated", "duplicate_name", "2", "2"},
      {"a,,b", "AI provider entry 2 is empty", "empty_name", "2", "3"},
      {"a,", "AI provider entry 2 is empty", "empty_name", "2", "2"},
      {" , ", "AI provider entry 1 is empty", "empty_name", "1", "2"},
      {"a,open-ai", "AI provider entry 2 has an invalid name", "invalid_name", "2", "2"},
      {"a," + std::string(33, 'b'), "AI provider entry 2 has an invalid name", "invalid_name", "2", "2"},
      {"a,b,c,d,e,f,g,h,i", "AI provider list must contain at most 8 entries", "provider_count", "0", "9"},
      {std::string(265, 'a'), "AI provider list exceeds the supported size", "list_size", "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    LogCapture logs;
    // Entries are checked one after another: the first ones are configured.
    auto got = ResolveOpenAIProviders(c.list, env({{"AI_PROVIDER_OPENAI_MODEL", "m"},
                                                   {"AI_PROVIDER_OPENAI_BASE_URL", "https://o/v1"},
                                                   {"AI_PROVIDER_A_MODEL", "m"},
                                                   {"AI_PROVIDER_A_BASE_URL", "https://a/v1"}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    auto warned = logs.find("[FIX:provider-config-bounds] AI provider configuration rejected");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].attr("reason"), c.reason);
    EXPECT_EQ(warned[0].attr("ordinal"), c.ordinal);
    EXPECT_EQ(warned[0].attr("provider_count"), c.count);
  }
}

TEST(ProviderConfig, ProviderFailuresNeverShowTheURL) {
  const std::string needs = "AI provider \"openai\" requires AI_PROVIDER_OPENAI_BASE_URL and AI_PROVIDER_OPENAI_MODEL";
  const std::string invalid = "AI provider \"openai\" has invalid base URL";
  struct Case {
    std::string base;
    std::string model;
    std::string caps;
    std::string error;
  };
  const Case cases[] = {
      {"", "m", "", needs},
      {"https://h/v1", " ", "", needs},
      {"https://user:secret@h/v1", "m", "", invalid},
      {"https://h/v1?key=secret", "m", "", invalid},
      {"https://h/v1#frag", "m", "", invalid},
      {"https://h/v1?", "m", "", invalid},
      {"https://h/v1#", "m", "", invalid},
      {"ftp://h/v1", "m", "", invalid},
      {"https:///v1", "m", "", invalid},
      {"http://api.example.com/v1", "m", "", invalid},
      {"https://h/v1", "m", "structured_outputs,", "AI provider \"openai\" has invalid capabilities: unsupported capability"},
      {"https://h/v1", "m", "Structured_Outputs, structured_outputs",
       "AI provider \"openai\" has invalid capabilities: duplicate capability"},
      {"https://h/v1", "m", "vision", "AI provider \"openai\" has invalid capabilities: unsupported capability"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.caps);
    std::map<std::string, std::string> vars{{"AI_PROVIDER_OPENAI_MODEL", c.model},
                                            {"AI_PROVIDER_OPENAI_CAPABILITIES", c.caps}};
    if (!c.base.empty()) vars["AI_PROVIDER_OPENAI_BASE_URL"] = c.base;
    auto got = ResolveOpenAIProviders("openai", env(vars));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  // Without a lookup every provider misses its variables.
  auto none = ResolveOpenAIProviders("openai", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), needs);
}

// Each refusal names the variable at fault in its hidden cause and in the
// log, never its value; the text the user reads stays as it was.
TEST(ProviderConfig, ARefusedSettingNamesItsVariable) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string list;
    std::string text;
    std::string variable;
    std::string problem;
  };
  const std::map<std::string, std::string> good{{"AI_PROVIDER_X_MODEL", "m"},
                                                {"AI_PROVIDER_X_BASE_URL", "https://h/v1"}};
  auto with = [&](std::string name, std::string value) {
    auto v = good;
    v[name] = std::move(value);
    return v;
  };
  const Case cases[] = {
      {with("AI_PROVIDER_X_BASE_URL", "http://api.example.com/v1?key=s3cret"), "x",
       "AI provider \"x\" has invalid base URL", "AI_PROVIDER_X_BASE_URL",
       "base URL must not contain userinfo, query, or fragment"},
      {with("AI_PROVIDER_X_BASE_URL", "http://api.example.com/v1"), "x", "AI provider \"x\" has invalid base URL",
       "AI_PROVIDER_X_BASE_URL", "base URL must use https unless its host is loopback"},
      {with("AI_PROVIDER_X_BASE_URL", "ftp://s3cret@h"), "x", "AI provider \"x\" has invalid base URL",
       "AI_PROVIDER_X_BASE_URL", "must be an http or https URL with a host"},
      {with("AI_PROVIDER_X_API_KEY", "sk-s3cret\r\nX-Injected: 1"), "x", "AI provider \"x\" has an invalid API key",
       "AI_PROVIDER_X_API_KEY", "contains a control character such as a line break"},
      {with("AI_PROVIDER_X_API_KEY", "sk-s3cret\n"), "x", "AI provider \"x\" has an invalid API key",
       "AI_PROVIDER_X_API_KEY", "contains a control character such as a line break"},
      {with("AI_PROVIDER_X_CAPABILITIES", "vision"), "x",
       "AI provider \"x\" has invalid capabilities: unsupported capability", "AI_PROVIDER_X_CAPABILITIES",
       "unsupported capability"},
      {{{"AI_PROVIDER_X_BASE_URL", "https://h/v1"}}, "x",
       "AI provider \"x\" requires AI_PROVIDER_X_BASE_URL and AI_PROVIDER_X_MODEL", "AI_PROVIDER_X_MODEL",
       "is not set"},
      {good, "x,x", "AI provider entry 2 is duplicated", "AI_TASK_PROVIDERS", "AI provider entry 2 is duplicated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    auto got = ResolveOpenAIProviders(c.list, env(c.vars), "AI_TASK_PROVIDERS");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
    const auto* fault = got.error().as<ConfigVariableFault>();
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->variable, c.variable);
    EXPECT_EQ(fault->problem, c.problem);
    auto warned = logs.find("AI configuration variable rejected");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].attr("variable"), c.variable);
    for (const auto& e : logs.entries()) {
      for (const auto& a : e.attrs) EXPECT_EQ(e.attr(a.key).find("s3cret"), std::string::npos) << e.message;
    }
  }

  auto timeout = ResolveTimeout("abc", "AI_TASK_TIMEOUT", std::chrono::seconds(1));
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().text(), "AI_TASK_TIMEOUT must be a positive duration");
  ASSERT_NE(timeout.error().as<ConfigVariableFault>(), nullptr);
  EXPECT_EQ(timeout.error().as<ConfigVariableFault>()->variable, "AI_TASK_TIMEOUT");
}

TEST(ProviderConfig, PlainHTTPOnlyTowardsLoopback) {
  for (std::string base : {"http://127.0.0.1:8080/v1", "http://localhost/v1", "http://[::1]:1/v1", "HTTP://127.9.9.9"}) {
    auto e = normalizePluralProviderURL(base);
    EXPECT_TRUE(e) << base;
  }
  for (std::string base : {"http://10.0.0.1/v1", "http://api.example.com", "http://127.0.0.1.example.com"}) {
    auto e = normalizePluralProviderURL(base);
    ASSERT_FALSE(e) << base;
    EXPECT_EQ(e.error().text(), "base URL must use https unless its host is loopback");
  }
}

TEST(ProviderConfig, KeyAndBlanksKeptUnsetKeyEmpty) {
  auto got = ResolveOpenAIProviders(
      "a,b", env({{"AI_PROVIDER_A_MODEL", "m"}, {"AI_PROVIDER_A_BASE_URL", "https://a/v1"},
                  {"AI_PROVIDER_A_API_KEY", " k "}, {"AI_PROVIDER_B_MODEL", "n"}, {"AI_PROVIDER_B_BASE_URL", "https://b"}}));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name(), "a");
  EXPECT_EQ((*got)[1].Name(), "b");
  // The blank list resolves to nothing, without error.
  auto blank = ResolveOpenAIProviders(" \t ", env({}));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

TEST(ProviderConfig, NormalizeBaseURL) {
  struct Case {
    std::string in;
    std::string out;  // or the error
    bool ok;
  };
  const Case cases[] = {
      {"", "https://api.openai.com/v1", true},
      {"  ", "https://api.openai.com/v1", true},
      {"HTTPS://Host.example/v1//", "https://Host.example/v1", true},
      {"https://h/a/../b/", "https://h/a/../b", true},  // dot segments stay as written
      {"ftp://user:pw@h/x?key=s", "OpenAI-compatible base URL \"ftp://h/x\" must use http or https", false},
      {"https://", "OpenAI-compatible base URL \"https:\" must include a host", false},
      {"http://a b/?token=s", "parse OpenAI-compatible base URL \"http://a b/\": ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeBaseURL(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.out);
    } else {
      EXPECT_TRUE(got.error().text().starts_with(c.out)) << got.error().text();
      EXPECT_EQ(got.error().text().find("s="), std::string::npos) << got.error().text();
      EXPECT_EQ(got.error().text().find("pw"), std::string::npos) << got.error().text();
    }
  }
}

TEST(ProviderConfig, NamesAndLabels) {
  EXPECT_TRUE(IsValidProviderName(" OpenAI "));
  EXPECT_TRUE(IsValidProviderName(std::string(32, 'a')));
  EXPECT_FALSE(IsValidProviderName(std::string(33, 'a')));
  EXPECT_FALSE(IsValidProviderName("open-ai"));
  EXPECT_FALSE(IsValidProviderName("1st"));
  EXPECT_FALSE(IsValidProviderName(""));
  EXPECT_EQ(SafeProviderLabel("openai"), "openai");
  for (std::string bad : {"OpenAI", " openai", "open-ai", ""}) EXPECT_EQ(SafeProviderLabel(bad), "invalid") << bad;
}

TEST(ProviderConfig, ResolveTimeout) {
  EXPECT_EQ(*ResolveTimeout("", "X", 7s), 7s);
  EXPECT_EQ(*ResolveTimeout("  ", "X", -1s), -1s);
  EXPECT_EQ(*ResolveTimeout("1m30s", "X", 0s), 90s);
  EXPECT_EQ(*ResolveTimeout(" 1.5s ", "X", 0s), 1500ms);
  EXPECT_EQ(*ResolveTimeout("2µs", "X", 0s), 2us);
  for (std::string bad : {"0", "0s", "-5s", "90", "five seconds", "1x", "9999999999h"}) {
    auto got = ResolveTimeout(bad, "AI_TASK_TIMEOUT", 1s);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "AI_TASK_TIMEOUT must be a positive duration");
  }
}

TEST(ProviderConfig, Select) {
  auto all = ResolveOpenAIProviders("openai,local", env({{"AI_PROVIDER_OPENAI_MODEL", "gpt-4o"},
                                                         {"AI_PROVIDER_OPENAI_BASE_URL", "https://o/v1"},
                                                         {"AI_PROVIDER_LOCAL_MODEL", "llama"},
                                                         {"AI_PROVIDER_LOCAL_BASE_URL", "http://127.0.0.1:9/v1"}}));
  ASSERT_TRUE(all) << all.error().text();

  auto one = SelectOpenAIProviders(*all, " OPENAI ", " gpt-5 ");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().Name(), "openai");
  EXPECT_EQ(one->front().Model(), "gpt-5");
  EXPECT_EQ((*all)[0].Model(), "gpt-4o");  // the list is not changed

  auto both = SelectOpenAIProviders(*all, "", " ");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);

  struct Case {
    std::string selected, model, error;
  };
  const Case cases[] = {
      {"", "gpt-5", "model override requires an explicit provider"},
      {"open-ai", "", "AI provider selection has an invalid name"},
      {"Other", "", "AI provider \"other\" is not configured"},
  };
  for (const auto& c : cases) {
    auto got = SelectOpenAIProviders(*all, c.selected, c.model);
    ASSERT_FALSE(got) << c.selected;
    EXPECT_EQ(got.error().text(), c.error);
  }
  std::vector<OpenAIProvider> nine(9, (*all)[0]);
  auto many = SelectOpenAIProviders(nine, "", "");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "AI provider list must contain at most 8 entries");
}

}  // namespace
}  // namespace brelvox::taskgen
