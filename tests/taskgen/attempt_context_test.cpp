#include "taskgen/attempt_context.h"

#include <gtest/gtest.h>

#include <map>

#include "proxy/log_capture.h"

namespace brelvox::taskgen {
namespace {

using namespace std::chrono_literals;
using proxy::testing::LogCapture;
using Clock = Context::Clock;

// How far away the context's deadline is, or none.
std::optional<std::chrono::milliseconds> deadlineIn(const Context& ctx) {
  auto d = ctx.deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now());
}

TEST(AttemptContext, DeadlineRules) {
  auto [parent90, cancelParent] = with_timeout(Context::background(), 90s);
  struct Case {
    const char* name;
    Context parent;
    std::chrono::nanoseconds timeout;
    int remaining;
    std::optional<std::chrono::milliseconds> expect;  // about this far away
  };
  const Case cases[] = {
      {"no timeout, one candidate, no parent deadline", Context::background(), 0ns, 1, std::nullopt},
      {"no timeout, one candidate, parent deadline", parent90, 0ns, 1, 90s},
      {"a share of the parent's time", parent90, 0ns, 3, 30s},
      {"no parent deadline to share", Context::background(), 0ns, 3, std::nullopt},
      {"own timeout", parent90, 5s, 3, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = ProviderAttemptContext(c.parent, c.timeout, c.remaining);
    auto in = deadlineIn(ctx);
    ASSERT_EQ(in.has_value(), c.expect.has_value());
    if (c.expect) {
      EXPECT_LE(*in, *c.expect);
      EXPECT_GT(*in, *c.expect - 5s);
    }
    cancel();
    EXPECT_TRUE(ctx.done());
  }
  cancelParent();
}

TEST(AttemptContext, FirstResponseLimitArmsEachRequestUntilOneBodyIsIn) {
  struct Case {
    std::optional<std::chrono::nanoseconds> given;
    std::optional<std::chrono::nanoseconds> limit;
  };
  const Case cases[] = {{std::nullopt, 60s}, {15s, 15s}, {0s, std::nullopt}, {-1s, std::nullopt}};
  for (const auto& c : cases) {
    auto [ctx, cancel] = ProviderAttemptContext(Context::background(), 0ns, 1, c.given);
    auto state = providerFirstResponseStateOf(ctx);
    ASSERT_EQ(state != nullptr, c.limit.has_value());
    auto [req, release, reqState] = providerRequestContext(ctx);
    if (c.limit) {
      EXPECT_EQ(state->timeout, *c.limit);
      EXPECT_EQ(reqState, state);
      auto in = deadlineIn(req);
      ASSERT_TRUE(in);
      EXPECT_LE(*in, *c.limit);
      // Once a body is in, later requests run without the limit.
      state->completed.store(true);
      auto [later, releaseLater, laterState] = providerRequestContext(ctx);
      EXPECT_FALSE(deadlineIn(later));
      EXPECT_EQ(laterState, nullptr);
      releaseLater();
    } else {
      EXPECT_FALSE(deadlineIn(req));
      EXPECT_EQ(reqState, nullptr);
    }
    release();
    cancel();
  }
  // A value of another type under the key's place counts as none.
  EXPECT_EQ(providerFirstResponseStateOf(Context::background()), nullptr);
}

TEST(AttemptContext, FirstResponseTestNeedsALiveCallerAndTheRequestsOwnDeadline) {
  auto [ctx, cancel] = ProviderAttemptContext(Context::background(), 0ns, 1, 10ms);
  auto [req, release, state] = providerRequestContext(ctx);
  ASSERT_TRUE(req.wait_for(10s));
  EXPECT_TRUE(providerFirstResponseTimedOut(ctx, req, state));
  EXPECT_FALSE(providerFirstResponseTimedOut(ctx, req, nullptr));
  state->completed.store(true);
  EXPECT_FALSE(providerFirstResponseTimedOut(ctx, req, state));
  state->completed.store(false);
  cancel();
  EXPECT_FALSE(providerFirstResponseTimedOut(ctx, req, state));
  release();

  LogCapture logs;
  auto err = providerFirstResponseTimeoutError(10ms);
  EXPECT_EQ(err.text(), "await first provider response failed (timeout)");
  EXPECT_EQ(ProviderErrorClass(err), "timeout");
  EXPECT_TRUE(err.is(kDeadlineExceeded));
  auto warned = logs.find("[FIX:provider-first-response-timeout] provider first response timed out");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attr("timeout"), "10000000");
}

struct Candidate {
  OpenAIProvider provider;
  std::string generator;
};

std::vector<Candidate> candidates(std::vector<std::string> names) {
  std::map<std::string, std::string> vars;
  std::string list;
  for (const auto& n : names) {
    std::string up = n;
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    vars["AI_PROVIDER_" + up + "_MODEL"] = "m";
    vars["AI_PROVIDER_" + up + "_BASE_URL"] = "https://" + n + ".example/v1";
    list += (list.empty() ? "" : ",") + n;
  }
  auto providers = ResolveOpenAIProviders(list, [&](const std::string& k) -> std::pair<std::string, bool> {
    auto it = vars.find(k);
    return it == vars.end() ? std::pair<std::string, bool>{"", false} : std::pair<std::string, bool>{it->second, true};
  });
  std::vector<Candidate> out;
  for (const auto& p : *providers) out.push_back({p, "gen-" + p.Name()});
  return out;
}

TEST(ProviderFallback, FallsBackAfterAFailureAndWarnsOnce) {
  LogCapture logs;
  std::vector<std::string> seen;
  auto got = runProviderFallback<std::string>(
      Context::background(), "task generation", 0ns, candidates({"a", "b"}),
      [&](const Context&, const std::string& gen) -> Result<std::string> {
        seen.push_back(gen);
        if (gen == "gen-a") return fail(newProviderHTTPError("chat completion HTTP response", 500));
        return std::string("task from b");
      });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "task from b");
  EXPECT_EQ(seen, (std::vector<std::string>{"gen-a", "gen-b"}));
  auto warned = logs.find("task generation provider fallback");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attr("provider"), "a");
  EXPECT_EQ(warned[0].attr("ordinal"), "1");
  EXPECT_EQ(warned[0].attr("operation"), "task generation");
  EXPECT_EQ(warned[0].attr("error_class"), "http");
}

TEST(ProviderFallback, AllFailWithTheirClassesAndALateResultCountsAsTimeout) {
  LogCapture logs;
  int calls = 0;
  // Long enough that the first provider's quick failure ends well within it
  // on a loaded machine.
  auto got = runProviderFallback<int>(Context::background(), "test generation", 300ms, candidates({"a", "b"}),
                                      [&](const Context& ctx, const std::string& gen) -> Result<int> {
                                        ++calls;
                                        if (gen == "gen-a") return fail(newProviderHTTPError("x", 404));
                                        // Answers only after the attempt's deadline has passed.
                                        ctx.wait();
                                        return 42;
                                      });
  ASSERT_FALSE(got);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got.error().text(), "test generation failed for all providers: a(http), b(timeout)");
  EXPECT_EQ(logs.find("task generation provider fallback").size(), 1u);
  const auto* chain = got.error().as<ProviderChainError>();
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(chain->Attempts.size(), 2u);
  EXPECT_TRUE(chain->Attempts[1].cause->is(kDeadlineExceeded));
}

TEST(ProviderFallback, CallerCancelStopsAtOnce) {
  auto [ctx, cancel] = with_cancel(Context::background());
  int calls = 0;
  auto got = runProviderFallback<int>(ctx, "task generation", 0ns, candidates({"a", "b"}),
                                      [&](const Context&, const std::string&) -> Result<int> {
                                        ++calls;
                                        cancel();
                                        return fail(newProviderError("transport", "send request"));
                                      });
  ASSERT_FALSE(got);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.error().text(), "task generation canceled: context canceled");
  EXPECT_TRUE(got.error().is(kCanceled));
}

}  // namespace
}  // namespace brelvox::taskgen
