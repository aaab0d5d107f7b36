#include "proxy/forward.h"

#include <gtest/gtest.h>

#include "adapter_harness.h"
#include "proxy/redact.h"
#include "proxy/run_sync.h"

namespace brelvox::proxy {
namespace {

TEST(UpstreamURL, Table) {
  struct Case {
    const char* base;
    const char* path;
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.openai.com/", "/v1/models", "", "https://api.openai.com/v1/models"},
      {"https://api.openai.com///", "//v1/models", "", "https://api.openai.com/v1/models"},
      {"https://h", "v1/x", "a=1&b=2", "https://h/v1/x?a=1&b=2"},
      {"https://h/base", "/v1/../x", "", "https://h/base/v1/../x"},  // not cleaned
      {"https://h", "", "", "https://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamURL(c.base, c.path, c.query), c.want) << c.base << " " << c.path;
}

TEST(CopyForwardHeaders, HopByHopAndConnectionListedAreLeftOut) {
  Headers src;
  src.Add("Connection", "keep-alive, X-Custom-Hop");
  src.Add("x-custom-hop", "gone");
  src.Add("Accept-Encoding", "gzip");
  src.Add("Proxy-Authorization", "Basic abc");
  src.Add("Authorization", "Bearer keep");
  src.Add("Keep-Alive", "timeout=5");
  src.Add("Transfer-Encoding", "chunked");
  src.Add("TE", "trailers");
  src.Add("Trailer", "x");
  src.Add("Upgrade", "h2c");
  src.Add("Proxy-Authenticate", "Basic");
  src.Add("Content-Length", "12");
  src.Add("Host", "api.example.com");
  src.Add("x-api-key", "k1");
  src.Add("X-Api-Key", "k2");
  src.Add("Content-Encoding", "gzip");

  Headers kept;
  kept.Add("X-Existing", "1");
  copyForwardHeaders(kept, src);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : kept) got.emplace_back(f.name, f.value);
  std::vector<std::pair<std::string, std::string>> want = {{"X-Existing", "1"},
                                                           {"Authorization", "Bearer keep"},
                                                           {"X-Api-Key", "k1"},
                                                           {"X-Api-Key", "k2"},
                                                           {"Content-Encoding", "gzip"}};
  EXPECT_EQ(got, want);

  // A decoded body no longer has the encoding its header names.
  Headers decoded;
  copyForwardHeadersDecoded(decoded, src);
  EXPECT_FALSE(decoded.Has("Content-Encoding"));
  EXPECT_EQ(decoded.Get("Authorization"), "Bearer keep");
}

TEST(HopByHop, TheElevenNames) {
  for (const char* n : {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
                        "proxy-authorization", "proxy-authenticate", "content-encoding", "content-length",
                        "accept-encoding", "Content-Length"}) {
    EXPECT_TRUE(isHopByHopHeader(n)) << n;
  }
  EXPECT_FALSE(isHopByHopHeader("authorization"));
  EXPECT_FALSE(isHopByHopHeader("content-type"));
}

TEST(Redact, SecretQueryValues) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://h/v1beta/models/x:generate?key=AIzaSecret&alt=sse",
       "https://h/v1beta/models/x:generate?key=REDACTED&alt=sse"},
      {"/p?api_key=1&Token=2&access_token=3&tokens=4", "/p?api_key=REDACTED&Token=REDACTED&access_token=REDACTED&tokens=4"},
      {"https://h/p#key=x", "https://h/p#key=x"},
      {"https://h/p?key=", "https://h/p?key="},
      {"https://h/p?a=1#frag", "https://h/p?a=1#frag"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

TEST(Truncate, CutsBytesAndMarksTheCut) {
  EXPECT_EQ(truncate("hello", 5), "hello");
  EXPECT_EQ(truncate("hello!", 5), "hello...");
  EXPECT_EQ(truncate("", 0), "");
}

TEST(LineReader, LinesEndsAndOverlongLines) {
  StringBody body("a\r\nb\n\nlast");
  LineReader lines(body, 16);
  std::string line;
  std::vector<std::string> got;
  while (true) {
    auto r = RunSync(lines.Next(line));
    ASSERT_TRUE(r);
    if (!*r) break;
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "last"}));

  StringBody big("ok\n" + std::string(40, 'x') + "\ntail\n");
  LineReader capped(big, 16);
  ASSERT_TRUE(RunSync(capped.Next(line)));
  EXPECT_EQ(line, "ok");
  auto r = RunSync(capped.Next(line));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kLineTooLong));
  // What was read stays available for relaying as it is.
  std::string rest = capped.TakeBuffered();
  auto more = RunSync(ReadAll(big));
  ASSERT_TRUE(more);
  EXPECT_EQ(rest + *more, std::string(40, 'x') + "\ntail\n");
}

// A line too long to parse stops the parsing there, not the relay: the agent
// gets the rest unchanged; an upstream that breaks off later is still an error.
TEST(RelayEventStream, AnOverlongLineStopsParsingNotRelaying) {
  const std::string tail = std::string(40, 'x') + "\r\ndata: after\r\n\r\n";
  {
    testing::RecordingWriter w;
    testing::ChunkedBody body({"data: 1\r\n", tail.substr(0, 20), tail.substr(20)});
    std::vector<std::string> parsed;
    auto st = RunSync(relayEventStream(w, body, [&](const std::string& line) {
      parsed.push_back(line);
      return RelayNext::kContinue;
    }, 16));
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), kLineTooLong));
    EXPECT_EQ(parsed, std::vector<std::string>{"data: 1"});
    EXPECT_EQ(w.body, "data: 1\n" + tail);
    EXPECT_FALSE(w.aborted);
  }
  {
    testing::RecordingWriter w;
    testing::ChunkedBody body({"data: 1\n", tail}, Error("unexpected EOF"));
    auto st = RunSync(relayEventStream(w, body, [](const std::string&) { return RelayNext::kContinue; }, 16));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "unexpected EOF");
    EXPECT_EQ(w.body, "data: 1\n" + tail);
  }
}

// A line leaves as soon as no further line came with it: the agent waits for
// nothing that has arrived, and lines that arrived together leave in one
// write. What is left when the body ends leaves with the end of the answer.
TEST(RelayEventStream, LinesThatArriveTogetherLeaveTogether) {
  testing::RecordingWriter w;
  const std::string first = "event: a\ndata: 1\n\n";
  testing::ChunkedBody body({first, "data: 2\n", "par", "tial\n\n", "data: end"});
  std::vector<std::string> parsed;
  auto st = RunSync(relayEventStream(w, body, [&](const std::string& line) {
    parsed.push_back(line);
    return RelayNext::kContinue;
  }));
  ASSERT_TRUE(st);
  EXPECT_EQ(parsed, (std::vector<std::string>{"event: a", "data: 1", "", "data: 2", "partial", "", "data: end"}));
  EXPECT_EQ(w.body, first + "data: 2\npartial\n\ndata: end\n");
  const std::size_t second = first.size() + 8, third = second + 9;
  EXPECT_EQ(w.flushed, (std::vector<std::size_t>{first.size(), second, third}));
}

// An agent that can no longer take lines ends the relay: no line after the
// failed write is parsed, and the error says the agent is gone.
TEST(RelayEventStream, AFailedWriteEndsTheRelay) {
  struct FailingWriter final : ResponseWriter {
    Headers h;
    int writes = 0;
    Headers& Header() override { return h; }
    void WriteHeader(int) override {}
    Status Write(std::string_view) override {
      if (++writes > 1) return failf("write response: broken pipe");
      return {};
    }
    Task<Status> Flush() override { co_return Status{}; }
    void Abort() override {}
    bool HeaderWritten() const override { return true; }
  } w;
  testing::ChunkedBody body({"data: 1\n", "data: 2\n", "data: 3\n"});
  std::vector<std::string> parsed;
  auto st = RunSync(relayEventStream(w, body, [&](const std::string& line) {
    parsed.push_back(line);
    return RelayNext::kContinue;
  }));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kAgentGone));
  EXPECT_EQ(parsed, std::vector<std::string>{"data: 1"});
}

}  // namespace
}  // namespace brelvox::proxy
