#include "proxy/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/io_pool.h"
#include "proxy_fixture.h"

namespace brelvox::proxy::testing {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// What the handlers saw, read by the test's thread.
struct Seen {
  std::atomic<int> served{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> canceled{false};
  std::atomic<bool> write_failed{false};
  std::atomic<bool> release{false};

  void Reset() {
    served = 0;
    ended = canceled = write_failed = release = false;
  }
};

// Polls until pred holds, ten seconds at most.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

// Waits without blocking the strand until the request's context ends, the
// test releases the handler, or ten seconds pass.
Task<void> AwaitEndOrRelease(std::shared_ptr<Seen> seen, const Request& r) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer t(ex);
  for (int i = 0; i < 1000 && !r.Ctx().done() && !seen->release; ++i) {
    t.expires_after(10ms);
    co_await t.async_wait(net::use_awaitable);
  }
}

Task<void> Serve(std::shared_ptr<Seen> seen, ResponseWriter& w, Request& r) {
  if (r.Path == "/stream") {
    // An answer that stays open until the client leaves or the test says.
    (void)w.Write("start\n");
    auto st = co_await w.Flush();
    if (st) co_await AwaitEndOrRelease(seen, r);
    seen->canceled = r.Ctx().done();
    if (!seen->canceled) (void)w.Write("end\n");
    seen->ended = true;
  } else if (r.Path == "/flood") {
    // Writes until the client stops taking the answer (its body unread, so
    // only the failed write can tell that the client is gone).
    std::string piece(16 << 10, 'f');
    for (int i = 0; i < 10000; ++i) {
      if (!w.Write(piece)) break;
      auto st = co_await w.Flush();
      if (!st) {
        seen->write_failed = true;
        break;
      }
    }
    seen->canceled = r.Ctx().done();
    seen->ended = true;
  } else if (r.Path == "/short") {
    w.Header().Set("Content-Length", "10");
    (void)w.Write("12345");
  } else if (r.Path == "/chunked") {
    (void)w.Write("a");
    auto st = co_await w.Flush();
    (void)st;
    (void)w.Write("b");
  } else {
    ++seen->served;
    (void)w.Write("ok " + r.Path);
  }
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ProxyServerConfig cfg;
    cfg.name = "srv";
    cfg.error_prefix = "srv";
    cfg.serve.handler = [seen = seen_](ResponseWriter& w, Request& r) { return Serve(seen, w, r); };
    auto addr = server_->start(brelvox::Context::background(), std::move(cfg));
    ASSERT_TRUE(addr) << addr.error().text();
    addr_ = *addr;
  }
  void TearDown() override {
    seen_->release = true;
    (void)server_->stop("", nullptr);
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<detail::IoPool> io_ = detail::IoPool::Make(2);
  std::unique_ptr<detail::ProxyServer> server_ = std::make_unique<detail::ProxyServer>(io_);
  std::string addr_;
};

// A client that stalls past a time limit (before its head, in its body) is
// let go; one that keeps to them is not.
TEST(HttpServerLimits, StalledClientsAreLetGo) {
  auto seen = std::make_shared<Seen>();
  auto io = detail::IoPool::Make(2);
  auto server = std::make_unique<detail::ProxyServer>(io);
  detail::ProxyServerConfig cfg;
  cfg.name = "srv";
  cfg.error_prefix = "srv";
  cfg.serve.idle_timeout = cfg.serve.read_timeout = cfg.serve.write_timeout = 1s;
  cfg.serve.handler = [seen](ResponseWriter& w, Request& r) { return Serve(seen, w, r); };
  auto addr = server->start(brelvox::Context::background(), std::move(cfg));
  ASSERT_TRUE(addr) << addr.error().text();

  RawClient idle(*addr);
  RawClient in_body(*addr);
  ASSERT_TRUE(in_body.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  RawClient busy(*addr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(busy.Send("GET /q" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(busy.ReadUntil("ok /q" + std::to_string(i)).find("ok /q"), std::string::npos);
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_TRUE(in_body.WaitClosed(5s));
  EXPECT_FALSE(busy.WaitClosed(100ms));
  (void)server->stop("", nullptr);
}

TEST_F(HttpServerTest, RequestSentDuringAnAnswerIsServedAfterIt) {
  RawClient c(addr_);
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(c.ReadUntil("start\n").find("start\n"), std::string::npos);
  ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Time for the watch to take the bytes while the answer is open (the
  // outcome must be the same if it has not).
  std::this_thread::sleep_for(200ms);
  seen_->release = true;
  std::string rest = c.ReadUntil("ok /next");
  EXPECT_NE(rest.find("4\r\nend\n\r\n0\r\n\r\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("ok /next"), std::string::npos) << rest;
  EXPECT_FALSE(seen_->canceled);
  EXPECT_EQ(seen_->served, 1);
}

TEST_F(HttpServerTest, ClientLeavingEndsTheRequestContext) {
  struct Case {
    const char* name;
    bool more_bytes;  // a next request sent before leaving
    bool reset;
  };
  for (const Case& tc : {Case{"close", false, false}, Case{"close after more bytes", true, false},
                         Case{"reset", false, true}}) {
    SCOPED_TRACE(tc.name);
    seen_->Reset();
    RawClient c(addr_);
    ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(c.ReadUntil("start\n").find("start\n"), std::string::npos);
    if (tc.more_bytes) {
      ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    c.Close(tc.reset);
    ASSERT_TRUE(Eventually([&] { return seen_->ended.load(); }));
    EXPECT_TRUE(seen_->canceled);
    EXPECT_EQ(seen_->served, 0);
  }
}

TEST_F(HttpServerTest, FailedWriteEndsTheRequestContext) {
  RawClient c(addr_);
  // The body is never sent: nothing but the write can notice the leaving.
  ASSERT_TRUE(c.Send("POST /flood HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  ASSERT_NE(c.ReadUntil("fff").find("fff"), std::string::npos);
  c.Close(/*reset=*/true);
  ASSERT_TRUE(Eventually([&] { return seen_->ended.load(); }));
  EXPECT_TRUE(seen_->write_failed);
  EXPECT_TRUE(seen_->canceled);
}

TEST_F(HttpServerTest, UnreadBodyIsDrainedUpToALimit) {
  struct Case {
    std::size_t body;
    bool kept;  // the connection serves the next request
  };
  for (const Case& tc : {Case{1000, true}, Case{256 << 10, true}, Case{(256 << 10) + 1, false}}) {
    SCOPED_TRACE(tc.body);
    seen_->Reset();
    RawClient c(addr_);
    ASSERT_TRUE(c.Send("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(tc.body) +
                       "\r\n\r\n" + std::string(tc.body, 'b') + "GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (tc.kept) {
      std::string got = c.ReadUntil("ok /second");
      EXPECT_NE(got.find("ok /first"), std::string::npos) << got;
      EXPECT_NE(got.find("ok /second"), std::string::npos) << got;
    } else {
      // The connection ends after the first answer (which the reset of
      // unread bytes may cut off on its way).
      EXPECT_TRUE(c.WaitClosed(10s));
      EXPECT_EQ(seen_->served, 1);
    }
  }
}

TEST_F(HttpServerTest, HeadsRefusedWithTheirStatus) {
  struct Case {
    std::string head;
    std::string answer;
  };
  for (const Case& tc : {Case{"GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
                         Case{"GET nonsense HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n400 Bad Request"}}) {
    SCOPED_TRACE(tc.head);
    RawClient c(addr_);
    ASSERT_TRUE(c.Send(tc.head));
    std::string got = c.ReadUntil(tc.answer);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
    EXPECT_NE(got.find(tc.answer), std::string::npos) << got;
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  EXPECT_EQ(seen_->served, 0);
}

TEST_F(HttpServerTest, AnswerFraming) {
  {
    SCOPED_TRACE("flushed answers are chunked");
    RawClient c(addr_);
    ASSERT_TRUE(c.Send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = c.ReadUntil("0\r\n\r\n");
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n"), std::string::npos) << got;
  }
  {
    SCOPED_TRACE("a body shorter than declared cuts the connection");
    RawClient c(addr_);
    ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = c.ReadUntil("12345");
    EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos) << got;
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  {
    SCOPED_TRACE("HEAD gets the length without the body, and the connection goes on");
    RawClient c(addr_);
    ASSERT_TRUE(c.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /g HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = c.ReadUntil("ok /g");
    EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("ok /h"), std::string::npos) << got;
    EXPECT_NE(got.find("ok /g"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace brelvox::proxy::testing
