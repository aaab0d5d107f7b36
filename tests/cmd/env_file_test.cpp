// The rules of the start-up ".env" file and the line that reports them.

#include "cmd/client/env_file.h"

#include <gtest/gtest.h>

#include <string>

namespace brelvox::cmd {
namespace {

TEST(DotenvRules, WhatAFileMayNotSet) {
  struct Case {
    std::string name;
    dotenv::Entries file;
    bool refused;
  };
  const dotenv::Entries withKey = {{"AI_PROVIDER_LOCAL_API_KEY", "k"}, {"AI_PROVIDER_LOCAL_BASE_URL", "http://x"}};
  const Case cases[] = {
      {"SERVER_URL", {}, true},
      {"BRELVOX_CONFIG_DIR", {}, true},
      {"BRELVOX_RELEASE_PUBLIC_KEY", {}, true},
      {"HTTP_PROXY", {}, true},
      {"https_proxy", {}, true},
      {"ALL_PROXY", {}, true},
      {"no_proxy", {}, true},
      {"AI_PROVIDER_LOCAL_BASE_URL", {{"AI_PROVIDER_LOCAL_BASE_URL", "http://x"}}, true},
      {"AI_PROVIDER_LOCAL_BASE_URL", withKey, false},
      // Another provider's key, an empty key or the wrong case do not count.
      {"AI_PROVIDER_LOCAL_BASE_URL", {{"AI_PROVIDER_OTHER_API_KEY", "k"}}, true},
      {"AI_PROVIDER_LOCAL_BASE_URL", {{"AI_PROVIDER_LOCAL_API_KEY", " "}}, true},
      {"AI_PROVIDER_LOCAL_BASE_URL", {{"ai_provider_local_api_key", "k"}}, true},
      {"AI_PROVIDER_LOCAL_MODEL", {}, false},
      {"AI_PROVIDER_LOCAL_API_KEY", {}, false},
      {"OPENAI_API_KEY", {}, false},
      {"BRELVOX_BELL", {}, false},
      {"SERVER_URLS", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dotenvRefuses(c.name, c.file), c.refused) << c.name << " with " << c.file.size() << " entries";
  }
}

TEST(DotenvRules, TheNoticeLine) {
  EXPECT_EQ(dotenvNotice({}), "");
  EXPECT_EQ(dotenvNotice({.taken = {"A", "B"}}), ".env: loaded A, B");
  EXPECT_EQ(dotenvNotice({.ignored = {"SERVER_URL"}}),
            ".env: ignored SERVER_URL (a .env file may not choose servers, proxies or keys)");
  EXPECT_EQ(dotenvNotice({.taken = {"A"}, .ignored = {"SERVER_URL", "HTTPS_PROXY"}}),
            ".env: loaded A; ignored SERVER_URL, HTTPS_PROXY (a .env file may not choose servers, proxies or keys)");
}

}  // namespace
}  // namespace brelvox::cmd
