#include "proxy/adapter_exchange.h"

#include <gtest/gtest.h>

namespace brelvox::proxy {
namespace {

TEST(CleanRootedPath, ResolvesDotsAndSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"v1/messages", "/v1/messages"},
      {"/base//v1/./messages/", "/base/v1/messages"},
      {"/base/../../v1/x/../messages", "/v1/messages"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanRootedPath(in), want) << in;
}

}  // namespace
}  // namespace brelvox::proxy
