#include "taskgen/provider_error.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace brelvox::taskgen {
namespace {

brelvox::Error providerError(std::string cls, std::string op, int attempts, bool temporary = true,
                             std::string status = "") {
  ProviderError pe;
  pe.Class = std::move(cls);
  pe.Operation = std::move(op);
  pe.Attempts = attempts;
  pe.Temporary = temporary;
  pe.HTTPStatusClass = std::move(status);
  pe.cause = brelvox::Error("secret body https://key@host/?api_key=sk");
  return pe.toError();
}

TEST(ProviderError, TextsShowOnlyTheFilteredOperationAndClass) {
  struct Case {
    std::string cls, op;
    int attempts;
    std::string text;
  };
  const Case cases[] = {
      {"transport", "send request", 0, "send request failed (transport)"},
      {"transport", "send request", 1, "send request failed (transport)"},
      {"invalid_json", "chat completion", 3, "chat completion failed after 3 attempts (invalid_json)"},
      {"Timeout", "send request", 1, "send request failed (unknown)"},
      {"http", "  padded op  ", 1, "padded op failed (http)"},
      {"http", std::string(65, 'a'), 1, "provider operation failed (http)"},
      {"http", std::string(64, 'a'), 1, std::string(64, 'a') + " failed (http)"},
      {"http", "a:b", 1, "provider operation failed (http)"},
      {"http", "v1.2", 1, "provider operation failed (http)"},
      {"http", "", 1, "provider operation failed (http)"},
  };
  for (const auto& c : cases) {
    auto err = providerError(c.cls, c.op, c.attempts);
    EXPECT_EQ(err.text(), c.text);
  }
  // The cause stays reachable beneath the text.
  auto err = NewProviderError("timeout", "await first provider response", brelvox::Error(kDeadlineExceeded));
  EXPECT_TRUE(err.is(kDeadlineExceeded));
  EXPECT_EQ(err.text(), "await first provider response failed (timeout)");
  EXPECT_EQ(ProviderErrorClass(providerError("Timeout", "x", 1)), "unknown");
}

TEST(ProviderError, HTTPStatusTable) {
  struct Case {
    int status;
    std::string cls;
    bool permanent;
  };
  const Case cases[] = {
      {401, "401", true},  {402, "402", true},  {403, "403", true},      {408, "408", false},
      {429, "429", false}, {400, "4xx", false}, {404, "4xx", false},     {418, "4xx", false},
      {499, "4xx", false}, {500, "5xx", false}, {503, "5xx", false},     {599, "5xx", false},
      {302, "unknown", false}, {600, "unknown", false}, {200, "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto err = newProviderHTTPError("chat completion HTTP response", c.status);
    EXPECT_EQ(ProviderErrorClass(err), "http");
    EXPECT_EQ(ProviderErrorHTTPStatusClass(err), c.cls);
    EXPECT_EQ(ProviderErrorPermanent(err), c.permanent);
    EXPECT_EQ(ProviderErrorAttempts(err), 1);
    EXPECT_EQ(err.text(), "chat completion HTTP response failed (http)");
  }
}

TEST(ProviderError, QueriesFindTheFirstProviderErrorInTheChain) {
  auto plain = brelvox::Error("boom");
  EXPECT_EQ(ProviderErrorClass(plain), "unknown");
  EXPECT_EQ(ProviderErrorOperation(plain), "provider operation");
  EXPECT_FALSE(ProviderErrorPermanent(plain));
  EXPECT_EQ(ProviderErrorHTTPStatusClass(plain), "unknown");
  EXPECT_EQ(ProviderErrorAttempts(plain), 1);

  // Wrapped, the outer provider error wins over the one beneath it.
  auto inner = providerError("http", "inner", 2, false, "401");
  ProviderError outer;
  outer.Class = "timeout";
  outer.Operation = " outer ";
  outer.Attempts = 0;
  outer.cause = wrap(inner, "context");
  auto err = wrap(outer.toError(), "task generation");
  EXPECT_EQ(ProviderErrorClass(err), "timeout");
  EXPECT_EQ(ProviderErrorOperation(err), "outer");
  EXPECT_FALSE(ProviderErrorPermanent(err));
  EXPECT_EQ(ProviderErrorHTTPStatusClass(err), "unknown");
  EXPECT_EQ(ProviderErrorAttempts(err), 1);
  EXPECT_EQ(ProviderErrorAttempts(inner), 2);
}

TEST(ProviderError, ChainTexts) {
  auto chainOf = [](std::size_t n) {
    ProviderChainError chain;
    chain.Operation = "task generation";
    for (std::size_t i = 0; i < n; ++i) {
      chain.Attempts.push_back({fmt::format("p{}", i), i % 2 ? "timeout" : "http", std::nullopt});
    }
    return chain.toError().text();
  };
  EXPECT_EQ(chainOf(0), "task generation failed for all providers: ");
  EXPECT_EQ(chainOf(2), "task generation failed for all providers: p0(http), p1(timeout)");
  EXPECT_EQ(chainOf(8), "task generation failed for all providers: p0(http), p1(timeout), p2(http), p3(timeout), "
                        "p4(http), p5(timeout), p6(http), p7(timeout)");
  EXPECT_EQ(chainOf(10), "task generation failed for all providers: p0(http), p1(timeout), p2(http), p3(timeout), "
                         "p4(http), p5(timeout), p6(http), p7(timeout), 2 more");
  EXPECT_EQ((ProviderAttemptError{"Bad-Name", "Weird", std::nullopt}.Error()), "invalid(unknown)");
}

TEST(ProviderError, ChainClassComesFromTheAttemptsCausesInOrder) {
  ProviderChainError chain;
  chain.Operation = "task generation";
  // The attempts' own class fields play no part; a bare deadline is passed over.
  chain.Attempts.push_back({"a", "http", brelvox::Error(kDeadlineExceeded)});
  chain.Attempts.push_back({"b", "timeout", providerError("refusal", "chat completion refusal", 1)});
  chain.Attempts.push_back({"c", "http", providerError("http", "x", 1, false, "403")});
  auto err = chain.toError();
  EXPECT_EQ(ProviderErrorClass(err), "refusal");
  EXPECT_FALSE(ProviderErrorPermanent(err));
  EXPECT_TRUE(err.is(kDeadlineExceeded));
  EXPECT_EQ(err.text(), "task generation failed for all providers: a(http), b(timeout), c(http)");
}

}  // namespace
}  // namespace brelvox::taskgen
