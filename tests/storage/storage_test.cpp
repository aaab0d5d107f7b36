#include "storage/storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelvox::storage {
namespace {

TEST(ObservationEventIdentifier, Rule) {
  const std::string longest = "a" + std::string(127, 'b');
  for (const std::string& ok : std::vector<std::string>{"a", "Z9", "ev-1.2_3:x@y+z", longest}) {
    EXPECT_TRUE(validObservationEventIdentifier(ok)) << ok;
  }
  const std::string too_long = longest + "c";
  for (const std::string& bad : std::vector<std::string>{"", "-a", ".a", "a/b", "a b", "a\n", "é", too_long}) {
    EXPECT_FALSE(validObservationEventIdentifier(bad)) << bad;
  }
}

TEST(LeaderboardGroupFields, AreTheSixNames) {
  const auto& fields = leaderboardGroupFields();
  EXPECT_EQ(fields.size(), 6u);
  for (std::string_view name : {"", "client", "model", "effort", "task_version", "task_checksum"}) {
    auto it = fields.find(name);
    ASSERT_NE(it, fields.end()) << name;
    EXPECT_TRUE(it->second);
  }
  EXPECT_FALSE(fields.contains("player"));
}

}  // namespace
}  // namespace brelvox::storage
