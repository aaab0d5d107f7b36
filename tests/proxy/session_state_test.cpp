#include "proxy/session_state.h"

#include <gtest/gtest.h>

#include "agentmanifest/layer.h"

namespace brelvox::proxy {
namespace {

TEST(SystemFingerprint, LengthAndPrefixHash) {
  EXPECT_EQ(systemFingerprint(""), "");
  EXPECT_EQ(systemFingerprint("abc"), "3:e71fa2190541574b");
  std::string a(3000, 'p');
  std::string b = a;
  b[2500] = 'q';  // past the hashed prefix
  EXPECT_EQ(systemFingerprint(a).substr(0, 5), "3000:");
  EXPECT_EQ(systemFingerprint(a), systemFingerprint(b));
  EXPECT_NE(systemFingerprint(a), systemFingerprint(a.substr(0, 2999)));  // same prefix, other length
  b[100] = 'q';
  EXPECT_NE(systemFingerprint(a), systemFingerprint(b));
}

TEST(ModelTier, Table) {
  struct Case {
    const char* model;
    int tier;
  };
  const Case cases[] = {{"", 0},         {"claude-3-haiku", 1}, {"claude-sonnet-4", 2}, {"claude-opus-4", 3},
                        {"gpt-4o", 1},   {"Claude-Opus", 1},    {"haiku-opus", 1}};
  for (const auto& c : cases) EXPECT_EQ(modelTier(c.model), c.tier) << c.model;
  EXPECT_TRUE(isSubagentModel("claude-3-5-haiku-latest"));
  EXPECT_FALSE(isSubagentModel("claude-3-5-Haiku"));
}

TEST(UpdateMainModelByTier, OnlyAStrictlyHigherTierReplaces) {
  SessionState s;
  EXPECT_EQ(s.updateMainModelByTier(""), "");
  EXPECT_EQ(s.updateMainModelByTier("gpt-4o"), "gpt-4o");
  EXPECT_EQ(s.updateMainModelByTier("other-tier-one"), "gpt-4o");  // equal tier
  EXPECT_EQ(s.updateMainModelByTier("claude-sonnet-4"), "claude-sonnet-4");
  EXPECT_EQ(s.updateMainModelByTier("claude-opus-4"), "claude-opus-4");
  EXPECT_EQ(s.updateMainModelByTier("claude-sonnet-4"), "claude-opus-4");
  EXPECT_EQ(s.updateMainModelByTier(""), "claude-opus-4");
  EXPECT_EQ(s.MainSystemFingerprint(), "");
  // Another tier function.
  SessionState g;
  auto len_tier = [](std::string_view m) { return static_cast<int>(m.size()); };
  EXPECT_EQ(g.updateMainModelByTier("abc", len_tier), "abc");
  EXPECT_EQ(g.updateMainModelByTier("ab", len_tier), "abc");
}

TEST(ClassifyAuxiliary, Reasons) {
  auto reg = agentmanifest::Default();
  SessionState s;
  auto r = s.classifyAuxiliary("m1", false, "plain prompt", reg);
  EXPECT_FALSE(r.auxiliary);
  EXPECT_EQ(r.reason, "matches_main_session");

  r = s.classifyAuxiliary("m1", true, "Main prompt", reg);
  EXPECT_EQ(r.reason, "has_tools");
  EXPECT_EQ(s.MainModel(), "m1");
  EXPECT_EQ(s.MainSystemFingerprint(), systemFingerprint("Main prompt"));

  // A marker matches whatever the prompt's letter case; tools always win.
  r = s.classifyAuxiliary("m1", false, "You Are A Summarizer of threads", reg);
  EXPECT_TRUE(r.auxiliary);
  EXPECT_EQ(r.reason, "marker");
  r = s.classifyAuxiliary("m1", true, "you are a summarizer", reg);
  EXPECT_FALSE(r.auxiliary);

  r = s.classifyAuxiliary("m2", false, "you are a summarizer", reg);
  EXPECT_EQ(r.reason, "marker");
  r = s.classifyAuxiliary("m2", false, "other", reg);
  EXPECT_EQ(r.reason, "model_mismatch");

  // Tools with an empty prompt move the model but keep the fingerprint.
  s.classifyAuxiliary("m3", true, "", reg);
  EXPECT_EQ(s.MainModel(), "m3");
  r = s.classifyAuxiliary("m3", false, "different prompt", reg);
  EXPECT_TRUE(r.auxiliary);
  EXPECT_EQ(r.reason, "fingerprint_mismatch");
  r = s.classifyAuxiliary("m3", false, "you are a summarizer", reg);
  EXPECT_EQ(r.reason, "marker");
}

TEST(DedupUserMessage, RepeatWindowOverAnInjectedClock) {
  SessionState s;
  Time t0 = Time::from_unix(1'700'000'000);
  auto at = [&](double seconds) {
    return t0.add(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
  };
  EXPECT_FALSE(s.dedupUserMessage("hello", at(0), kUserMsgDedupWindow));
  EXPECT_TRUE(s.dedupUserMessage("hello", at(2), kUserMsgDedupWindow));
  EXPECT_FALSE(s.dedupUserMessage("hello", at(3.5), kUserMsgDedupWindow));  // 3.5 s since the first
  EXPECT_TRUE(s.dedupUserMessage("hello", at(3.6), kUserMsgDedupWindow));
  EXPECT_FALSE(s.dedupUserMessage("other", at(3.6), kUserMsgDedupWindow));
  EXPECT_FALSE(s.dedupUserMessage("", at(3.7), kUserMsgDedupWindow));
  EXPECT_FALSE(s.dedupUserMessage("", at(3.8), kUserMsgDedupWindow));
  EXPECT_TRUE(s.dedupUserMessage("other", at(3.9), kUserMsgDedupWindow));  // empty texts are not recorded
}

}  // namespace
}  // namespace brelvox::proxy
