#include "client/cursor_stream_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelvox::client {
namespace {

struct Collector {
  std::vector<proxy::AIEvent> events;
  CursorStreamDecoder decoder{[this](const proxy::AIEvent& ev) { events.push_back(ev); }};

  void feed(std::string_view text) { EXPECT_EQ(decoder.Write(text), text.size()); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.EventKind);
    return out;
  }
  const json::Value* md(std::size_t i, const std::string& key) const {
    const auto& m = events.at(i).Metadata;
    if (!m) return nullptr;
    auto it = m->find(key);
    return it == m->end() ? nullptr : &it->second;
  }
  std::string md_text(std::size_t i, const std::string& key) const {
    auto* v = md(i, key);
    return v && v->is_string() ? v->get<std::string>() : std::string("<absent>");
  }
};

const std::string kTurn =
    R"({"type":"system","subtype":"init","model":"  Claude 4.5 Sonnet (Thinking) ","session_id":"s-1"})" "\n"
    R"({"type":"user","message":{"content":"fix the bug"},"session_id":"s-1"})" "\n"
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"Looking"},{"type":"image","text":"IMG"},{"type":"text","text":" now"}]}})" "\n"
    R"({"type":"assistant","subtype":"delta","message":{"content":"ignored"}})" "\n"
    R"({"type":"tool_call","subtype":"started","call_id":"c1","tool_call":{"readToolCall":{"args": {"path" : "a.go"}}}})" "\n"
    R"({"type":"tool_call","subtype":"completed","call_id":"c1","tool_call":{"readToolCall":{"args":{},"result":{"ok":true}}}})" "\n"
    R"({"type":"assistant","message":{"content":"Done."}})" "\n"
    R"({"type":"result","subtype":"success","result":"Done.","request_id":"r-9","session_id":"s-2",)"
    R"("usage":{"inputTokens":120,"outputTokens":30,"cacheReadTokens":0,"cacheWriteTokens":7}})" "\n";

TEST(CursorStreamDecoder, DecodesATurnInOrder) {
  Collector c;
  c.feed(kTurn);
  c.decoder.Close();
  ASSERT_EQ(c.kinds(), (std::vector<std::string>{"user_message", "assistant_message", "tool_use", "tool_result",
                                                 "assistant_message"}));
  for (const auto& e : c.events) {
    EXPECT_EQ(e.AgentType, "cursor");
    EXPECT_FALSE(e.Timestamp.is_zero());
    EXPECT_EQ(e.Timestamp.utc_offset, 0);
  }
  EXPECT_EQ(c.events[0].Content, "fix the bug");
  EXPECT_EQ(c.md_text(0, "provider"), "cursor");
  EXPECT_EQ(c.md_text(0, "model"), "claude-4.5-sonnet-thinking");
  EXPECT_EQ(c.md_text(0, "reported_model"), "Claude 4.5 Sonnet (Thinking)");
  EXPECT_EQ(c.md_text(0, "session_id"), "s-1");

  // Only text blocks count; the first assistant message has no usage.
  EXPECT_EQ(c.events[1].Content, "Looking now");
  EXPECT_EQ(c.md(1, "input_tokens"), nullptr);

  // Tool payloads keep their exact JSON text.
  EXPECT_EQ(c.events[2].Content, R"({"path" : "a.go"})");
  EXPECT_EQ(c.md_text(2, "tool_name"), "read_file");
  EXPECT_EQ(c.md_text(2, "tool_id"), "c1");
  EXPECT_EQ(c.events[3].Content, R"({"ok":true})");

  // The last assistant message carries the result's usage and request id.
  EXPECT_EQ(c.events[4].Content, "Done.");
  EXPECT_EQ(c.md_text(4, "request_id"), "r-9");
  EXPECT_EQ(c.md_text(4, "session_id"), "s-2");
  EXPECT_EQ(c.md(4, "input_tokens")->get<std::int64_t>(), 120);
  EXPECT_EQ(c.md(4, "output_tokens")->get<std::int64_t>(), 30);
  EXPECT_EQ(c.md(4, "cached_input_tokens"), nullptr);  // zero is left out
  EXPECT_EQ(c.md(4, "cache_write_tokens")->get<std::int64_t>(), 7);
  EXPECT_EQ(c.decoder.Stats(), (CursorStreamStats{5, 0, 0}));
}

TEST(CursorStreamDecoder, ChunkBoundariesDoNotMatter) {
  Collector whole;
  whole.feed(kTurn);
  whole.decoder.Close();

  Collector bytes;
  for (char ch : kTurn) bytes.feed(std::string_view(&ch, 1));
  bytes.decoder.Close();
  ASSERT_EQ(bytes.kinds(), whole.kinds());
  for (std::size_t i = 0; i < whole.events.size(); ++i) EXPECT_EQ(bytes.events[i].Content, whole.events[i].Content);
}

TEST(CursorStreamDecoder, CloseDecodesTheLastLineAndFlushesThePending) {
  Collector c;
  c.feed(R"({"type":"assistant","message":{"content":"one"}})" "\n");
  c.feed(R"({"type":"assistant","message":{"content":"two"}})");  // no line feed
  EXPECT_TRUE(c.events.empty());  // "one" waits for a later record
  c.decoder.Close();
  ASSERT_EQ(c.events.size(), 2u);
  EXPECT_EQ(c.events[0].Content, "one");
  EXPECT_EQ(c.events[1].Content, "two");
  EXPECT_EQ(c.md(1, "request_id"), nullptr);

  c.feed(R"({"type":"user","message":{"content":"late"}})" "\n");
  c.decoder.Close();
  EXPECT_EQ(c.events.size(), 2u);
}

TEST(CursorStreamDecoder, LineLimit) {
  // A record of exactly 1 MiB is decoded.
  const std::string head = R"({"type":"user","message":{"content":")";
  const std::string tail = R"("}})";
  std::string exact = head + std::string(kCursorMaxLineBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kCursorMaxLineBytes);
  {
    Collector c;
    c.feed(exact.substr(0, 1000));
    c.feed(exact.substr(1000) + "\n");
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.decoder.Stats().OversizedRecords, 0);
  }
  // One byte more is dropped whole, counted once, and the next line decodes.
  {
    Collector c;
    std::string over = head + "y" + exact.substr(head.size());
    c.feed(over.substr(0, 500000));
    c.feed(over.substr(500000, 500000));
    c.feed(over.substr(1000000) + "\n" + R"({"type":"user","message":{"content":"after"}})" "\n");
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0].Content, "after");
    EXPECT_EQ(c.decoder.Stats(), (CursorStreamStats{1, 0, 1}));
  }
  // A stream that ends inside an oversized line decodes nothing more.
  {
    Collector c;
    c.feed(std::string(kCursorMaxLineBytes + 10, '{'));
    c.feed(R"({"type":"user","message":{"content":"same line"}})");
    c.decoder.Close();
    EXPECT_TRUE(c.events.empty());
    EXPECT_EQ(c.decoder.Stats(), (CursorStreamStats{0, 0, 1}));
  }
}

TEST(CursorStreamDecoder, ResultRecords) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> kinds;
    std::vector<std::string> contents;
    std::vector<bool> usage;  // input_tokens present
  };
  const std::string usage = R"("usage":{"inputTokens":5,"outputTokens":2})";
  const Case cases[] = {
      {"result stands in for a missing assistant message",
       R"({"type":"result","result":"final","request_id":"r1",)" + usage + "}\n",
       {"assistant_message"}, {"final"}, {true}},
      {"error after an assistant message",
       R"({"type":"assistant","message":{"content":"trying"}})" "\n"
       R"({"type":"result","is_error":true,"result":"boom",)" + usage + "}\n",
       {"assistant_message", "error"}, {"trying", "boom"}, {false, true}},
      {"error subtype",
       R"({"type":"result","subtype":"error","result":"bad"})" "\n",
       {"error"}, {"bad"}, {false}},
      {"second result ignored",
       R"({"type":"result","result":"first"})" "\n" R"({"type":"result","is_error":true,"result":"second"})" "\n",
       {"assistant_message"}, {"first"}, {false}},
      {"empty result and nothing pending", R"({"type":"result","result":""})" "\n", {}, {}, {}},
  };
  for (const auto& tc : cases) {
    Collector c;
    c.feed(tc.stream);
    c.decoder.Close();
    ASSERT_EQ(c.kinds(), tc.kinds) << tc.name;
    for (std::size_t i = 0; i < tc.kinds.size(); ++i) {
      EXPECT_EQ(c.events[i].Content, tc.contents[i]) << tc.name;
      EXPECT_EQ(c.md(i, "input_tokens") != nullptr, tc.usage[i]) << tc.name << " #" << i;
    }
  }
}

TEST(CursorStreamDecoder, NegativeUsageIsDroppedWholeAndCounted) {
  Collector c;
  c.feed(R"({"type":"result","result":"x","request_id":"r","usage":{"inputTokens":5,"outputTokens":-1}})" "\n");
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.md(0, "input_tokens"), nullptr);
  EXPECT_EQ(c.md_text(0, "request_id"), "r");
  EXPECT_EQ(c.decoder.Stats().MalformedRecords, 1);
}

TEST(CursorStreamDecoder, ToolCalls) {
  Collector c;
  c.feed(R"({"type":"tool_call","subtype":"started","call_id":"a","tool_call":{"shellToolCall":{"args":{"cmd":"ls"}}}})" "\n");
  c.feed(R"({"type":"tool_call","subtype":"started","call_id":"a","tool_call":{"shellToolCall":{"args":{"cmd":"ls"}}}})" "\n");
  c.feed(R"({"type":"tool_call","subtype":"started","tool_call":{"editToolCall":{"args":1}}})" "\n");
  c.feed(R"({"type":"tool_call","subtype":"started","tool_call":{"editToolCall":{"args":2}}})" "\n");
  // Two tools: the key that sorts first is used.
  c.feed(R"({"type":"tool_call","subtype":"started","tool_call":{"writeToolCall":{"args":"w"},"globFilesToolCall":{"args":"g"}}})" "\n");
  // No usable payload: ignored without counting as malformed.
  c.feed(R"({"type":"tool_call","subtype":"started","tool_call":{"ToolCall":{"args":1},"other":{}}})" "\n");
  c.feed(R"({"type":"tool_call","subtype":"started","tool_call":{"grepToolCall":"not an object"}})" "\n");
  c.feed(R"({"type":"tool_call","subtype":"updated","tool_call":{"grepToolCall":{"args":1}}})" "\n");
  // Completed without a result member: empty content.
  c.feed(R"({"type":"tool_call","subtype":"completed","call_id":"a","tool_call":{"shellToolCall":{"args":{}}}})" "\n");
  c.decoder.Close();

  ASSERT_EQ(c.kinds(), (std::vector<std::string>{"tool_use", "tool_use", "tool_use", "tool_use", "tool_result"}));
  EXPECT_EQ(c.md_text(0, "tool_name"), "shell");
  EXPECT_EQ(c.md_text(1, "tool_name"), "edit_file");
  EXPECT_EQ(c.md(1, "tool_id"), nullptr);
  EXPECT_EQ(c.events[2].Content, "2");
  EXPECT_EQ(c.md_text(3, "tool_name"), "glob_files");
  EXPECT_EQ(c.events[3].Content, R"("g")");
  EXPECT_EQ(c.events[4].Content, "");
  EXPECT_EQ(c.decoder.Stats().MalformedRecords, 0);
}

TEST(CursorStreamDecoder, ToolStartFlushesThePendingButCompletionDoesNot) {
  Collector c;
  c.feed(R"({"type":"assistant","message":{"content":"a"}})" "\n");
  c.feed(R"({"type":"tool_call","subtype":"completed","call_id":"x","tool_call":{"readToolCall":{"result":1}}})" "\n");
  c.feed(R"({"type":"tool_call","subtype":"started","call_id":"y","tool_call":{"readToolCall":{"args":1}}})" "\n");
  EXPECT_EQ(c.kinds(), (std::vector<std::string>{"tool_result", "assistant_message", "tool_use"}));
}

TEST(CursorStreamDecoder, MalformedAndIgnoredRecords) {
  Collector c;
  c.feed("not json\n");
  c.feed(R"({"type":"user","is_error":"yes"})" "\n");            // wrong type
  c.feed(R"({"type":"result","usage":{"inputTokens":1.5}})" "\n");  // fraction
  c.feed(R"({"type":"user","message":"text"})" "\n");              // message not an object
  c.feed(R"({"type":"assistant"} {"type":"user"})" "\n");           // trailing value
  c.feed("\r\n   \n");                                               // blank lines
  c.feed(R"({"type":"thinking","message":{"content":"hm"}})" "\n"); // unknown type
  c.feed("null\n");
  c.feed(R"({"type":"system","subtype":"other","model":"m"})" "\n");
  c.feed(R"({"type":"user","message":{"content":{"x":1}}})" "\n");  // content of another shape: no text
  c.feed(R"({"TYPE":"user","Message":{"Content":null}})" "\r\n");   // names fold; null content is ""
  c.decoder.Close();
  ASSERT_EQ(c.kinds(), (std::vector<std::string>{"user_message"}));
  EXPECT_EQ(c.events[0].Content, "");
  EXPECT_EQ(c.md(0, "model"), nullptr);
  EXPECT_EQ(c.decoder.Stats(), (CursorStreamStats{1, 5, 0}));
}

TEST(CursorStreamDecoder, TextHelpers) {
  struct ModelCase {
    std::string in, want;
  };
  const ModelCase models[] = {
      {"GPT-5 Codex", "gpt-5-codex"},
      {"  (Claude) 4.5 [Opus]!! ", "claude-4.5-opus"},
      {"ÄÖ model", "model"},  // non-ASCII letters are separators
      {"a__b//c@d+e:f", "a__b//c@d+e:f"},
      {"###", ""},
      {std::string(300, 'm'), std::string(128, 'm')},
  };
  for (const auto& m : models) EXPECT_EQ(cursorModelID(m.in), m.want) << m.in;
  // The id stops at 128 bytes before the trailing "-" is removed.
  EXPECT_EQ(cursorModelID(std::string(127, 'a') + " b"), std::string(127, 'a'));

  const std::pair<std::string, std::string> tools[] = {
      {"read", "read_file"},      {"edit", "edit_file"},   {"write", "write_file"},
      {"readLints", "read_lints"}, {"shell", "shell"},     {"ÉcrireFichier", "écrire_fichier"},
      {"listDirV2", "list_dir_v2"}, {"Grep", "grep"},
  };
  for (const auto& [in, want] : tools) EXPECT_EQ(cursorToolName(in), want) << in;

  EXPECT_EQ(cursorBoundedText("  abc  ", 256), "abc");
  EXPECT_EQ(cursorBoundedText("aé", 2), "a");  // never half a character
  EXPECT_EQ(cursorBoundedText("ab\xff" "c", 3), "ab\xff");
  EXPECT_EQ(cursorBoundedText(std::string(300, 'x'), 256).size(), 256u);
}

}  // namespace
}  // namespace brelvox::client
