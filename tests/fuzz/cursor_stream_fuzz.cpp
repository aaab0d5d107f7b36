// The Cursor agent's stream-JSON output on arbitrary bytes, written in
// pieces whose sizes the input's first byte picks: decoded or counted as
// malformed, with the same events however the bytes are split.

#include <string>
#include <vector>

#include "client/cursor_stream_decoder.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;

namespace {

struct Decoded {
  std::vector<std::string> events;
  client::CursorStreamStats stats;
};

Decoded decode(std::string_view input, std::size_t piece) {
  Decoded out;
  client::CursorStreamDecoder decoder([&](const proxy::AIEvent& ev) {
    out.events.push_back(ev.EventKind + "\n" + ev.Content);
  });
  for (std::size_t i = 0; i < input.size(); i += piece) {
    fuzz::require(decoder.Write(input.substr(i, piece)) == std::min(piece, input.size() - i), "a write takes it all");
  }
  decoder.Close();
  out.stats = decoder.Stats();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::setup(data, size);
  if (input.empty()) return 0;
  const std::size_t piece = 1 + static_cast<unsigned char>(input[0]) % 32;
  input.remove_prefix(1);
  const Decoded whole = decode(input, input.size() + 1);
  const Decoded pieces = decode(input, piece);
  fuzz::require(whole.events == pieces.events, "the same events however the bytes are split");
  fuzz::require(whole.stats == pieces.stats, "the same counts however the bytes are split");
  return 0;
}
