#include "judge/stage_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "judge/grounding.h"
#include "judge/source_policy_error.h"
#include "taskgen/provider_error.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

// Answers calls from a script, in order, and remembers every system text.
class scriptedClient : public reviewJSONClient {
 public:
  explicit scriptedClient(std::deque<taskgen::ChatResult> answers) : answers_(std::move(answers)) {}

  taskgen::ChatResult ChatJSONOnceWithUsage(const Context&, std::string_view system, std::string_view,
                                            std::int64_t) const override {
    std::lock_guard lock(mu_);
    systems_.emplace_back(system);
    if (answers_.empty()) return answer("{}");
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  taskgen::ChatResult ChatJSONWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                        std::int64_t maxTokens) const override {
    return ChatJSONOnceWithUsage(ctx, system, user, maxTokens);
  }

  static taskgen::ChatResult answer(std::string content, taskgen::ChatUsage usage = {10, 2, 5}, bool known = true) {
    return taskgen::ChatResult{std::move(content), usage, known, std::nullopt};
  }
  static taskgen::ChatResult failure(brelvox::Error err) {
    return taskgen::ChatResult{"", {1, 0, 0}, true, std::move(err)};
  }

  std::vector<std::string> systems() const {
    std::lock_guard lock(mu_);
    return systems_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<taskgen::ChatResult> answers_;
  mutable std::vector<std::string> systems_;
};

struct Fixture {
  std::shared_ptr<scriptedClient> client;
  reviewCandidate candidate;
  reviewBudgetLedger ledger{1'000'000, 100, 10'000, 20'000};
  reviewProviderCallLimiter limiter;
  v2ReviewExtractionPrompt prompt;

  explicit Fixture(std::deque<taskgen::ChatResult> answers)
      : client(std::make_shared<scriptedClient>(std::move(answers))) {
    candidate.name = "alpha";
    candidate.model = "m";
    candidate.responseMode = "json_object";
    candidate.client = client;
    prompt.System = "instruction";
    prompt.User = "{}";
    prompt.Estimate.initial_input_bytes = 100;
    prompt.Estimate.worst_case_call_input_bytes = 200;
  }
  v2ReviewCallScope scope() { return {&ledger, &limiter, 4}; }
  v2ReviewStageOutcome<std::string> run(const Context& ctx = Context::background()) {
    return runV2ReviewStage<std::string>(ctx, candidate, "extraction", prompt, 50, scope(), validate);
  }

  // {"ok":true} passes; anything else is an invalid_evidence answer.
  static Result<std::string> validate(std::string_view raw) {
    if (raw == R"({"ok":true})") return std::string(raw);
    return fail(reviewStageValidationError{"invalid_evidence", "items[0]", ""}.toError());
  }
};

TEST(StageEngine, ARepairedAnswer) {
  Fixture f({scriptedClient::answer("{}"), scriptedClient::answer(R"({"ok":true})", {7, 0, 3})});
  auto r = f.run();
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(*r.value, R"({"ok":true})");
  EXPECT_EQ(r.usage.calls, 2);
  EXPECT_EQ(r.usage.usage.input, 17);
  EXPECT_EQ(r.usage.usage.output, 8);
  EXPECT_TRUE(r.usage.usageKnown);
  const auto systems = f.client->systems();
  ASSERT_EQ(systems.size(), 2u);
  EXPECT_TRUE(systems[1].starts_with("instruction\n\n"));
  EXPECT_TRUE(systems[1].ends_with(R"({"validation_errors":[{"code":"invalid_evidence","field":"items[0]"}]})"))
      << systems[1];
}

TEST(StageEngine, RepairOnlyWhereItCanHelp) {
  {
    Fixture f({scriptedClient::failure(taskgen::newProviderHTTPError("chat completion", 500))});
    auto r = f.run();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(v2ReviewProviderErrorClass(r.err), "http");
    EXPECT_EQ(r.usage.calls, 1);
  }
  {
    Fixture f({scriptedClient::answer("{}"), scriptedClient::answer("[]")});
    auto r = f.run();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "invalid_evidence:items[0]");
    EXPECT_EQ(r.usage.calls, 2);
    EXPECT_EQ(f.client->systems().size(), 2u);
  }
  {
    Fixture f({scriptedClient::failure(taskgen::newProviderError("invalid_json", "chat completion")),
               scriptedClient::answer(R"({"ok":true})")});
    auto r = f.run();
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_TRUE(f.client->systems()[1].ends_with(R"([{"code":"invalid_json","field":"response"}]})"));
  }
}

TEST(StageEngine, BudgetAndUsageAccounting) {
  {
    Fixture f({});
    f.prompt.Estimate.initial_input_bytes = 20'000;  // above the per-call cap
    auto r = f.run();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(reviewSourcePolicyCode(*r.err), "review_budget_exhausted");
    EXPECT_EQ(r.usage.calls, 0);
    EXPECT_TRUE(r.usage.usageKnown);
    EXPECT_TRUE(f.client->systems().empty());
    EXPECT_EQ(f.limiter.state().registered, 0);
  }
  {
    Fixture f({scriptedClient::answer(R"({"ok":true})", {5, 9, 1})});  // more cached than prompt tokens
    auto r = f.run();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.usage.calls, 1);
    EXPECT_FALSE(r.usage.usageKnown);
    EXPECT_EQ(r.usage.usage.input, 0);
    EXPECT_EQ(f.ledger.remainingTokens(), 1'000'000 - 6);
  }
}

// A stage whose items return what the test says, recording where they ran.
TEST(StageEngine, ParallelStageBlamesTheItemThatFailed) {
  auto slots = runV2ReviewStageItems<int>(
      Context::background(), "verification", 5, true, 8,
      [](const Context& ctx, std::size_t i) -> v2ReviewStageOutcome<int> {
        v2ReviewStageOutcome<int> out;
        out.usage.calls = 1;
        out.usage.usage.input = 10;
        if (i < 2) {
          out.value = static_cast<int>(i);
        } else if (i == 2) {
          out.err = reviewStageValidationError{"invalid_reference", "verdicts", ""}.toError();
        } else {
          ctx.wait();  // cancelled because item 3 failed
          out.err = *ctx.err();
        }
        return out;
      });
  ASSERT_EQ(slots.size(), 5u);
  EXPECT_EQ(slots[0].value, 0);
  EXPECT_EQ(slots[1].value, 1);
  v2ReviewCandidateAttempt attempt;
  auto err = addV2ReviewStageResults(Context::background(), attempt, "verification", slots);
  ASSERT_TRUE(err);
  EXPECT_EQ(attempt.ordinal, 3);
  EXPECT_EQ(attempt.stage, "verification");
  EXPECT_EQ(err->text(), "invalid_reference:verdicts");
  std::int64_t startedCalls = 0;
  for (const auto& s : slots) startedCalls += s.started ? 1 : 0;
  EXPECT_EQ(attempt.calls, startedCalls);
  EXPECT_GE(attempt.calls, 3);
}

TEST(StageEngine, SerialStagesAndEndedContexts) {
  const auto self = std::this_thread::get_id();
  std::vector<std::size_t> ran;
  auto run = [&](const Context&, std::size_t i) -> v2ReviewStageOutcome<int> {
    EXPECT_EQ(std::this_thread::get_id(), self);
    ran.push_back(i);
    v2ReviewStageOutcome<int> out;
    if (i == 1) out.err = Error("broken");
    return out;
  };
  auto slots = runV2ReviewStageItems<int>(Context::background(), "extraction", 4, false, 4, run);
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(slots[2].started);
  EXPECT_EQ(firstV2ReviewStageFailure(Context::background(), slots).ordinal, 2);

  // One item in a parallel stage runs on the caller's thread.
  ran.clear();
  runV2ReviewStageItems<int>(Context::background(), "extraction", 1, true, 4, run);
  EXPECT_EQ(ran.size(), 1u);

  // Everything succeeded, but the context ended before the account.
  auto [ctx, cancel] = with_cancel(Context::background());
  auto fine = runV2ReviewStageItems<int>(ctx, "relation", 2, false, 1,
                                         [](const Context&, std::size_t) { return v2ReviewStageOutcome<int>{1, {}, {}}; });
  cancel();
  auto failure = firstV2ReviewStageFailure(ctx, fine);
  EXPECT_EQ(failure.ordinal, 0);
  ASSERT_TRUE(failure.err);
  EXPECT_TRUE(failure.err->is(kCanceled));
}

TEST(StageEngine, ManyParallelItemsUseABoundedPool) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  auto slots = runV2ReviewStageItems<int>(Context::background(), "verification", 512, true, 8,
                                          [&](const Context&, std::size_t i) {
                                            const int now = ++running;
                                            int seen = peak.load();
                                            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                                            }
                                            std::this_thread::yield();
                                            --running;
                                            return v2ReviewStageOutcome<int>{static_cast<int>(i), {}, {}};
                                          });
  EXPECT_LE(peak.load(), 8);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    ASSERT_TRUE(slots[i].started);
    EXPECT_EQ(slots[i].value, static_cast<int>(i));
  }
}

TEST(StageEngine, ErrorClasses) {
  EXPECT_EQ(v2ReviewProviderErrorClass(std::nullopt), "none");
  EXPECT_EQ(v2ReviewProviderErrorClass(Error(kDeadlineExceeded)), "timeout");
  EXPECT_EQ(v2ReviewProviderErrorClass(Error(kCanceled)), "canceled");
  EXPECT_EQ(v2ReviewProviderErrorClass(reviewStageValidationError{"invalid_json", "response", ""}.toError()),
            "invalid_json");
  EXPECT_EQ(v2ReviewProviderErrorClass(reviewStageValidationError{"invalid_schema", "items", ""}.toError()),
            "validation");
  EXPECT_EQ(v2ReviewProviderErrorClass(Error("other")), "unknown");
  EXPECT_FALSE(v2ReviewRepairError(taskgen::newProviderHTTPError("chat completion", 503)));
  EXPECT_FALSE(v2ReviewRepairError(newReviewSourcePolicyError("review_budget_exhausted")));
  EXPECT_EQ(safeV2ReviewStage("bogus"), "unknown");
}

}  // namespace
}  // namespace brelvox::judge
