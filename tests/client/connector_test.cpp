#include "client/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/fake_master.h"

namespace brelvox::client {
namespace {

using namespace std::chrono_literals;
using test::FakeMaster;
using test::Reply;
using test::WsPeer;

protocol::Message status_msg(std::string status) {
  protocol::Message m{.type = "status"};
  m.status = protocol::StatusMsg{std::move(status), Time::now()};
  return m;
}

constexpr std::string_view kCommand = R"({"type":"command","command":{"action":"start_timer"}})";

Result<std::shared_ptr<Connector>> dial(const std::string& url, ConnectorOpts opts = {}) {
  return Connector::NewConnectorWithOpts(url, std::move(opts));
}

// Runs the read loop on a thread of its own, collecting message types.
struct Reader {
  std::shared_ptr<Connector> conn;
  std::mutex mu;
  std::vector<std::string> types;
  std::optional<Status> result;
  std::jthread thread;

  explicit Reader(std::shared_ptr<Connector> c) : conn(std::move(c)) {
    thread = std::jthread([this] {
      auto st = conn->ReadLoopErr([this](const protocol::Message& m) {
        std::lock_guard l(mu);
        types.push_back(m.type);
      });
      std::lock_guard l(mu);
      result = st;
    });
  }
  Status wait() {
    thread.join();
    return *result;
  }
};

TEST(ConnectorAuth, TicketWinsOverTokenAndTheQueryIsRewrittenSorted) {
  FakeMaster master;
  auto conn = dial(master.ws_url("/ws/m%201?z=1&ticket=old&a=2"),
                   {.ticket = "t k&1", .token = "secret", .token_origin = master.base_url()});
  ASSERT_TRUE(conn) << conn.error().text();
  (*conn)->Close();
  auto hs = master.ws_handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/ws/m%201?a=2&ticket=t+k%261&z=1");
  EXPECT_EQ(hs[0].header("Authorization"), "");
}

TEST(ConnectorAuth, BearerTokenGoesOnlyToItsOrigin) {
  FakeMaster master;
  {
    auto conn = dial(master.ws_url(), {.token = "secret", .token_origin = master.base_url() + "/"});
    ASSERT_TRUE(conn) << conn.error().text();
  }
  {
    // Another port is another origin: connected without the token.
    auto conn = dial(master.ws_url(), {.token = "secret", .token_origin = "http://127.0.0.1:1"});
    ASSERT_TRUE(conn) << conn.error().text();
  }
  auto hs = master.ws_handshakes();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(hs[1].header("Authorization"), "");

  auto no_origin = dial(master.ws_url(), {.token = "secret"});
  ASSERT_FALSE(no_origin);
  EXPECT_EQ(master.ws_handshakes().size(), 2u);
}

TEST(ConnectorAuth, ATicketGoesOnlyToTheLoginsOrigin) {
  FakeMaster master;
  // A match URL of another server: neither the ticket nor the token.
  auto conn = dial(master.ws_url("/ws/m?a=1"), {.ticket = "tk", .token = "secret", .token_origin = "http://127.0.0.1:1"});
  ASSERT_TRUE(conn) << conn.error().text();
  (*conn)->Close();
  auto hs = master.ws_handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/ws/m?a=1");
  EXPECT_EQ(hs[0].header("Authorization"), "");
}

TEST(ConnectorAuth, TicketURLErrors) {
  auto bad = Connector::connectorURLWithTicket("ws://a b/", "t");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("connector: invalid websocket URL: ")) << bad.error().text();
  auto http = Connector::connectorURLWithTicket("https://example.com/ws", "t");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().text(), "connector: websocket URL must use ws or wss");
  auto ok = Connector::connectorURLWithTicket("WSS://example.com/ws/x?b=2&a=1#frag", "abc");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "wss://example.com/ws/x?a=1&b=2&ticket=abc#frag");
  // Pairs that cannot be read are dropped, the rest kept.
  auto odd = Connector::connectorURLWithTicket("ws://example.com/ws?x=%zz&b=2&c;d=1", "t");
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(*odd, "ws://example.com/ws?b=2&ticket=t");
}

TEST(ConnectorDial, RefusalBodyIsTheError) {
  FakeMaster master;
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::text(401, "unauthorized\n"), "unauthorized"},
      {Reply::text(403, "  \x1b[31mforbidden\x1b[0m\tnow\r\n"), "forbidden now"},
      {Reply::text(401, ""), "failed to connect: websocket: bad handshake"},
      {Reply::text(503, std::string(600, 'x')), std::string(512, 'x')},
  };
  for (const auto& c : cases) {
    master.set_ws_gate([&](const test::ReceivedRequest&) { return std::optional<Reply>(c.reply); });
    auto conn = dial(master.ws_url());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.want);
    const auto* refused = conn.error().as<HandshakeRefused>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->status, c.reply.status);
  }
}

TEST(ConnectorDial, TransportFailuresAreWrapped) {
  // Nobody listens.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = silent.local_endpoint().port();
  silent.close();
  auto refused = dial(fmt::format("ws://127.0.0.1:{}/ws", port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("failed to connect: dial tcp 127.0.0.1:")) << refused.error().text();

  // A listener that never answers the handshake: bounded by the handshake limit.
  boost::asio::ip::tcp::acceptor mute(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto start = std::chrono::steady_clock::now();
  auto hung = dial(fmt::format("ws://127.0.0.1:{}/ws", mute.local_endpoint().port()), {.handshake_timeout = 300ms});
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().text().starts_with("failed to connect: ")) << hung.error().text();
  EXPECT_TRUE(is(hung.error(), kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ConnectorRead, CloseCodes) {
  struct Case {
    int code;
    bool clean;
    std::string want;
  } cases[] = {
      {1000, true, ""},
      {1001, true, ""},
      // The close reason is made safe for a terminal before it reaches the error.
      {1008, false, "connector: read message: websocket: close 1008: policy here"},
      {0, false, "connector: read message: websocket: close 1005"},
      {-1, false, "connector: read message: websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& c : cases) {
    FakeMaster master;
    master.set_ws_script([&](WsPeer& peer) {
      peer.send_text(kCommand);
      peer.send_text("not json");  // skipped
      peer.send_binary(kCommand);  // binary frames count like text
      if (c.code < 0) {
        std::this_thread::sleep_for(100ms);
        peer.drop();
      } else {
        peer.close(c.code, c.code == 1008 ? "policy\x1b[2J here" : "");
      }
    });
    auto conn = dial(master.ws_url());
    ASSERT_TRUE(conn) << conn.error().text();
    Reader reader(*conn);
    auto st = reader.wait();
    EXPECT_EQ(reader.types, (std::vector<std::string>{"command", "command"})) << c.code;
    if (c.clean) {
      EXPECT_TRUE(st) << c.code << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.code;
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST(ConnectorRead, OnlyPingsExtendTheReadDeadline) {
  FakeMaster master;
  std::atomic<bool> stop{false};
  master.set_ws_script([&](WsPeer& peer) {
    // Data, but no ping: the reader must still time out.
    while (!stop && peer.send_text(kCommand)) std::this_thread::sleep_for(30ms);
  });
  auto conn = dial(master.ws_url(), {.read_wait = 300ms});
  ASSERT_TRUE(conn) << conn.error().text();
  auto start = std::chrono::steady_clock::now();
  Reader reader(*conn);
  auto st = reader.wait();
  stop = true;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "connector: read message: i/o timeout");
  EXPECT_GT(reader.types.size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Pings every 100 ms keep a 300 ms reader alive well past its wait.
  FakeMaster pinger;
  pinger.set_ws_script([&](WsPeer& peer) {
    for (int i = 0; i < 10; ++i) {
      peer.ping("p");
      std::this_thread::sleep_for(100ms);
    }
    peer.close(1000);
  });
  auto conn2 = dial(pinger.ws_url(), {.read_wait = 300ms});
  ASSERT_TRUE(conn2) << conn2.error().text();
  Reader reader2(*conn2);
  auto st2 = reader2.wait();
  EXPECT_TRUE(st2) << st2.error().text();
}

TEST(ConnectorRead, EveryFrameReachesTheHandlerOnTheCallersThread) {
  // Sizes vary, so a frame left over in the read buffer would spoil the next.
  constexpr int kFrames = 200;
  FakeMaster master;
  master.set_ws_script([](WsPeer& peer) {
    for (int i = 0; i < kFrames; ++i) {
      peer.send_text(std::string(i % 7 == 0 ? 70000 : i % 3, ' ') + fmt::format(R"({{"type":"t{}"}})", i));
    }
    peer.close(1000);
  });
  auto conn = dial(master.ws_url());
  ASSERT_TRUE(conn);
  std::vector<std::string> types;
  std::set<std::thread::id> threads;
  auto st = (*conn)->ReadLoopErr([&](const protocol::Message& m) {
    types.push_back(m.type);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_TRUE(st) << st.error().text();
  ASSERT_EQ(types.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(types[i], fmt::format("t{}", i));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ConnectorRead, OversizedMessageEndsTheLoop) {
  FakeMaster master;
  master.set_ws_script([](WsPeer& peer) { peer.send_text(std::string(4096, ' ') + "{}"); });
  auto conn = dial(master.ws_url(), {.max_message_bytes = 1024});
  ASSERT_TRUE(conn);
  auto st = (*conn)->ReadLoopErr([](const protocol::Message&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("connector: read message: ")) << st.error().text();
}

TEST(ConnectorSend, FramesArriveInOrderAndCloseSendsOneNormalClose) {
  FakeMaster master;
  auto conn = dial(master.ws_url());
  ASSERT_TRUE(conn);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*conn)->Send(status_msg(fmt::format("s{}", i))));
  auto peer = master.ws_session(0, 5s);
  ASSERT_TRUE(peer);

  // Close from two threads at once, then once more.
  std::jthread other([&] { (*conn)->Close(); });
  auto st = (*conn)->CloseWithError();
  other.join();
  EXPECT_TRUE(st);
  (*conn)->Close();
  ASSERT_TRUE(peer->wait_closed(5s));
  EXPECT_EQ(peer->client_close_frames(), 1);
  EXPECT_EQ(peer->client_close_code(), 1000);

  auto frames = peer->frames();
  ASSERT_EQ(frames.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(frames[i].binary);
    EXPECT_NE(frames[i].data.find(fmt::format(R"("status":"s{}")", i)), std::string::npos);
  }

  auto after = (*conn)->Send(status_msg("late"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), ErrConnectorClosed));
  EXPECT_EQ(after.error().text(), "connector: connection closed");

  // The read loop of a closed connection returns at once, without error.
  EXPECT_TRUE((*conn)->ReadLoopErr([](const protocol::Message&) {}));
}

TEST(ConnectorSend, WriteFailureBecomesTheTerminalError) {
  // The master takes nothing in, not even a first frame.
  test::FakeMasterOptions paused;
  paused.ws_read_paused = true;
  FakeMaster master(paused);
  auto conn = dial(master.ws_url(), {.write_wait = 300ms, .send_buffer = 1});
  ASSERT_TRUE(conn);
  auto peer = master.ws_session(0, 5s);
  ASSERT_TRUE(peer);

  // Large frames that nobody reads fill the socket buffers; the writer stalls.
  protocol::Message big{.type = "ai_event"};
  big.ai_event = protocol::AIEventMsg{.event_kind = "request", .content = std::string(8 << 20, 'x')};
  std::vector<Status> results(3);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < 3; ++i) senders.emplace_back([&, i] { results[i] = (*conn)->Send(big); });
  }
  int timeouts = 0;
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    if (r.error().text() == "connector: write ai_event message: i/o timeout") ++timeouts;
  }
  EXPECT_GE(timeouts, 1);
  auto later = (*conn)->Send(status_msg("x"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "connector: write ai_event message: i/o timeout");
  auto closed = (*conn)->CloseWithError();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "connector: write ai_event message: i/o timeout");
}

TEST(ConnectorSend, CancelledSenderGivesUp) {
  // The master takes nothing in, not even a first frame.
  test::FakeMasterOptions paused;
  paused.ws_read_paused = true;
  FakeMaster master(paused);
  auto conn = dial(master.ws_url(), {.write_wait = 3s, .send_buffer = 1});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(master.ws_session(0, 5s));

  protocol::Message big{.type = "ai_event"};
  big.ai_event = protocol::AIEventMsg{.event_kind = "request", .content = std::string(8 << 20, 'x')};
  std::vector<Status> results(3);
  std::vector<CancelFunc> cancels;
  std::vector<Context> ctxs;
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = with_cancel(Context::background());
    ctxs.push_back(ctx);
    cancels.push_back(cancel);
  }
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < 3; ++i) senders.emplace_back([&, i] { results[i] = (*conn)->SendContext(ctxs[i], big); });
    std::this_thread::sleep_for(500ms);
    for (auto& c : cancels) c();
  }
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kCanceled)) << r.error().text();
  }
  auto already = (*conn)->SendContext(ctxs[0], status_msg("x"));
  ASSERT_FALSE(already);
  EXPECT_EQ(already.error().text(), "context canceled");
}

TEST(ConnectorSend, PostNeverWaitsForAPeerThatStopsReading) {
  // The master takes nothing in, so the writer stalls on the first large frame.
  test::FakeMasterOptions paused;
  paused.ws_read_paused = true;
  FakeMaster master(paused);
  // A write wait longer than the test: a post that waited would end in a
  // write time-out instead of the queue's refusal.
  auto conn = dial(master.ws_url(), {.write_wait = 120s, .send_buffer = 2});
  ASSERT_TRUE(conn);
  auto peer = master.ws_session(0, 5s);
  ASSERT_TRUE(peer);

  protocol::Message big{.type = "ai_event"};
  big.ai_event = protocol::AIEventMsg{.event_kind = "request", .content = std::string(8 << 20, 'x')};
  // Every post returns at once: taken while the queue has room, refused
  // when it is full. The stalled writer holds one frame, the queue two.
  int taken = 0;
  std::optional<Error> refused;
  for (int i = 0; i < 5 && !refused; ++i) {
    auto st = (*conn)->Post(big);
    if (st) {
      ++taken;
    } else {
      refused = st.error();
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_TRUE(is(*refused, ErrConnectorSendQueueFull));
  EXPECT_EQ(refused->text(), "connector: send queue full");
  EXPECT_GE(taken, 2);
  EXPECT_LE(taken, 3);

  // Once the peer reads again, everything taken arrives, in order.
  peer->resume_reading();
  for (int i = 0; i < taken; ++i) ASSERT_TRUE(peer->next_frame(20s)) << i;
  EXPECT_TRUE((*conn)->Post(status_msg("after")));
  auto last = peer->next_message("status", 20s);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["status"]["status"], "after");

  (*conn)->Close();
  auto closed = (*conn)->Post(status_msg("late"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is(closed.error(), ErrConnectorClosed));
}

TEST(ConnectorSend, PostedAndSentFramesKeepTheirOrder) {
  FakeMaster master;
  auto conn = dial(master.ws_url());
  ASSERT_TRUE(conn);
  auto peer = master.ws_session(0, 5s);
  ASSERT_TRUE(peer);
  for (int i = 0; i < 30; ++i) {
    auto msg = status_msg(fmt::format("s{}", i));
    ASSERT_TRUE(i % 3 == 2 ? (*conn)->Send(msg) : (*conn)->Post(msg));
  }
  for (int i = 0; i < 30; ++i) {
    auto m = peer->next_message("status", 10s);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ((*m)["status"]["status"], fmt::format("s{}", i));
  }
}

TEST(ConnectorSend, ConcurrentSendersKeepTheirOwnOrder) {
  FakeMaster master;
  // A small queue, so that senders also wait for room and posts are refused.
  auto conn = dial(master.ws_url(), {.send_buffer = 3});
  ASSERT_TRUE(conn);
  auto peer = master.ws_session(0, 5s);
  ASSERT_TRUE(peer);

  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto msg = status_msg(fmt::format("{}-{}", t, i));
          if (i % 2 == 0) {
            ASSERT_TRUE((*conn)->Send(msg));
            continue;
          }
          // A refused post is not taken, so sending it next keeps the order.
          auto posted = (*conn)->Post(msg);
          if (!posted) {
            ASSERT_TRUE(is(posted.error(), ErrConnectorSendQueueFull)) << posted.error().text();
            ASSERT_TRUE((*conn)->Send(msg));
          }
        }
      });
    }
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = peer->next_message("status", 20s);
    ASSERT_TRUE(m) << n;
    const std::string s = (*m)["status"]["status"];
    const auto dash = s.find('-');
    const int t = std::stoi(s.substr(0, dash));
    EXPECT_EQ(std::stoi(s.substr(dash + 1)), next[t]) << s;
    next[t] = std::stoi(s.substr(dash + 1)) + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  EXPECT_TRUE((*conn)->CloseWithError());
}

TEST(ConnectorSend, ACancelledFrameStillQueuedIsNotWritten) {
  test::FakeMasterOptions paused;
  paused.ws_read_paused = true;
  FakeMaster master(paused);
  auto conn = dial(master.ws_url(), {.write_wait = 120s});
  ASSERT_TRUE(conn);
  auto peer = master.ws_session(0, 5s);
  ASSERT_TRUE(peer);

  // More than the socket buffers hold: the writer stalls within them.
  protocol::Message big{.type = "ai_event"};
  big.ai_event = protocol::AIEventMsg{.event_kind = "request", .content = std::string(8 << 20, 'x')};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*conn)->Post(big));
  auto [ctx, cancel] = with_cancel(Context::background());
  std::optional<Status> skipped;
  {
    std::jthread sender([&, ctx = ctx] { skipped = (*conn)->SendContext(ctx, status_msg("skipped")); });
    std::this_thread::sleep_for(200ms);
    cancel();
  }
  ASSERT_FALSE(*skipped);
  EXPECT_TRUE(is(skipped->error(), kCanceled)) << skipped->error().text();
  ASSERT_TRUE((*conn)->Post(status_msg("after")));

  peer->resume_reading();
  for (int i = 0; i < 3; ++i) {
    auto f = peer->next_frame(30s);
    ASSERT_TRUE(f) << i;
    EXPECT_NE(f->data.find(R"("type":"ai_event")"), std::string::npos);
  }
  auto f = peer->next_frame(30s);
  ASSERT_TRUE(f);
  EXPECT_NE(f->data.find(R"("status":"after")"), std::string::npos) << f->data.substr(0, 200);
}

TEST(ConnectorSend, CloseEndsAWriteStalledByAPeerThatStopsReading) {
  test::FakeMasterOptions paused;
  paused.ws_read_paused = true;
  FakeMaster master(paused);
  // Long enough that a slow machine posts all three frames (each encoded
  // from 8 MiB) before the first write's wait runs out.
  auto conn = dial(master.ws_url(), {.write_wait = 10s});
  ASSERT_TRUE(conn);
  auto peer = master.ws_session(0, 5s);
  ASSERT_TRUE(peer);

  protocol::Message big{.type = "ai_event"};
  big.ai_event = protocol::AIEventMsg{.event_kind = "request", .content = std::string(8 << 20, 'x')};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*conn)->Post(big));
  std::optional<Status> queued;
  std::jthread sender([&] { queued = (*conn)->Send(status_msg("queued")); });
  std::this_thread::sleep_for(200ms);

  // The stalled write is cut at its write wait, or the close frame behind
  // it is: either way Close returns, and the sender whose frame is still
  // queued is let go.
  const auto start = std::chrono::steady_clock::now();
  auto st = (*conn)->CloseWithError();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  const std::string timed_out = "connector: write ai_event message: i/o timeout";
  if (!st) {
    EXPECT_EQ(st.error().text(), timed_out);
  }
  sender.join();
  ASSERT_FALSE(*queued);
  if (!is(queued->error(), ErrConnectorClosed)) {
    EXPECT_EQ(queued->error().text(), timed_out);
  }
}

TEST(ConnectorDial, EndOfTheDialContextCutsTheDialShort) {
  // A listener that never answers the handshake.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor mute(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", mute.local_endpoint().port());

  auto [ctx, cancel] = with_cancel(Context::background());
  const auto start = std::chrono::steady_clock::now();
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto cut = dial(url, {.handshake_timeout = 60s, .dial_ctx = ctx});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "failed to connect: context canceled");
  EXPECT_TRUE(is(cut.error(), kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // Already ended: nothing is dialled.
  auto again = dial(url, {.dial_ctx = ctx});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "failed to connect: context canceled");
}

// A certificate for "localhost" only, made with the openssl command.
struct TestCert {
  std::filesystem::path dir;
  std::string cert, key;
  bool ok = false;
  TestCert() {
    dir = std::filesystem::temp_directory_path() / fmt::format("brelvox-conn-tls-{}", ::getpid());
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout {} -out {} >/dev/null 2>&1",
        key, cert);
    ok = std::system(cmd.c_str()) == 0;
  }
  ~TestCert() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TEST(ConnectorTls, VerifiesThePeerAndItsName) {
  TestCert tc;
  ASSERT_TRUE(tc.ok);
  FakeMaster master({.tls_cert_file = tc.cert, .tls_key_file = tc.key});
  master.set_ws_script([](WsPeer& peer) {
    peer.send_text(kCommand);
    peer.close(1000);
  });

  auto good = dial(master.ws_url("/ws/m1", "localhost"), {.ca_file = tc.cert});
  ASSERT_TRUE(good) << good.error().text();
  Reader reader(*good);
  EXPECT_TRUE(reader.wait());
  EXPECT_EQ(reader.types, std::vector<std::string>{"command"});

  auto untrusted = dial(master.ws_url("/ws/m1", "localhost"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text().starts_with("failed to connect: tls: ")) << untrusted.error().text();

  auto wrong_name = dial(master.ws_url("/ws/m1", "127.0.0.1"), {.ca_file = tc.cert});
  ASSERT_FALSE(wrong_name);
  EXPECT_TRUE(wrong_name.error().text().starts_with("failed to connect: tls: ")) << wrong_name.error().text();
}

}  // namespace
}  // namespace brelvox::client
