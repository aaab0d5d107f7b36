// The master's WebSocket envelope on arbitrary frames: decoding refuses or
// accepts, and a message it accepts encodes to a frame that decodes again to
// the same encoding (what we would send back must be readable by us).

#include "fuzz/fuzz_support.h"
#include "protocol/message.h"

using namespace brelvox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame = fuzz::setup(data, size);
  auto msg = protocol::DecodeMessage(frame);
  if (!msg) return 0;
  const std::string encoded = protocol::EncodeMessage(*msg);
  auto again = protocol::DecodeMessage(encoded);
  fuzz::require(again.has_value(), "an encoded message decodes");
  fuzz::require(protocol::EncodeMessage(*again) == encoded, "encoding is stable");
  return 0;
}
