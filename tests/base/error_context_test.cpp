#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace brelvox {
namespace {

const Sentinel kTestSentinel{"test sentinel"};

struct HttpDetail {
  int status;
};

TEST(Error, WrapJoinIsAndAs) {
  Error base = Error::with_detail("boom", HttpDetail{404});
  Error wrapped = wrap(wrap(base, "fetch {}", "x"), "outer");
  EXPECT_EQ(wrapped.text(), "outer: fetch x: boom");
  ASSERT_NE(as<HttpDetail>(wrapped), nullptr);
  EXPECT_EQ(as<HttpDetail>(wrapped)->status, 404);
  EXPECT_FALSE(is(wrapped, kTestSentinel));

  Error joined = Error::join({Error("a"), wrap(Error(kTestSentinel), "b")});
  EXPECT_EQ(joined.text(), "a\nb: test sentinel");
  EXPECT_TRUE(is(joined, kTestSentinel));
  // Identity, not text.
  EXPECT_FALSE(is(Error("test sentinel"), kTestSentinel));
}

TEST(Error, HiddenCausesAreSearchedButNeverShown) {
  Error cause = wrap(Error::with_detail("inner", HttpDetail{500}), "Post \"https://key@host/\"");
  Error e = Error::with_detail("send request failed (transport)", 7, {Error(kTestSentinel), cause});
  EXPECT_EQ(e.text(), "send request failed (transport)");
  EXPECT_EQ(wrap(e, "task").text(), "task: send request failed (transport)");
  EXPECT_TRUE(e.is(kTestSentinel));
  ASSERT_NE(e.as<int>(), nullptr);
  EXPECT_EQ(*e.as<int>(), 7);
  ASSERT_NE(e.as<HttpDetail>(), nullptr);
  EXPECT_EQ(e.as<HttpDetail>()->status, 500);
}

TEST(Error, CausedByKeepsItsOwnText) {
  const Error cause = Error::join({Error(kTestSentinel), Error::with_detail("field: bad", HttpDetail{400})});
  const Error code = Error::with_detail("some_code", HttpDetail{1}).caused_by(cause);
  EXPECT_EQ(code.text(), "some_code");
  EXPECT_TRUE(is(code, kTestSentinel));
  ASSERT_NE(as<HttpDetail>(code), nullptr);
  EXPECT_EQ(as<HttpDetail>(code)->status, 1);  // its own detail is found first
  // A wrapped error keeps its whole text, and its old cause stays reachable.
  const Error wrapped = wrap(Error(kTestSentinel), "outer").caused_by(Error("more"));
  EXPECT_EQ(wrapped.text(), "outer: test sentinel");
  EXPECT_TRUE(is(wrapped, kTestSentinel));
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = with_cancel(Context::background());
  auto [child, child_cancel] = with_cancel(parent);
  Context detached = without_cancel(child);
  std::atomic<int> fired{0};
  auto reg = child.on_done([&] { fired++; });
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err()->text(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(detached.done());
  // A callback registered after the end runs at once.
  auto late = child.on_done([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::milliseconds(20));
  EXPECT_TRUE(ctx.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(is(*ctx.err(), kDeadlineExceeded));
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
}

TEST(Context, TimeoutBeyondTheClockRangeSetsNoDeadline) {
  // The largest duration a flag can hold; adding it to now would overflow.
  auto [ctx, cancel] = with_timeout(Context::background(), Context::Clock::duration::max());
  EXPECT_FALSE(ctx.deadline());
  EXPECT_FALSE(ctx.done());
  cancel();
  EXPECT_TRUE(is(*ctx.err(), kCanceled));
}

TEST(Context, ValuesAreInheritedAndUnregisteredCallbacksNeverRun) {
  Context v = with_value(Context::background(), "k", std::string("v"));
  auto [child, cancel] = with_cancel(v);
  ASSERT_NE(child.value("k"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*child.value("k")), "v");
  EXPECT_EQ(child.value("missing"), nullptr);
  bool ran = false;
  {
    auto reg = child.on_done([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace brelvox
