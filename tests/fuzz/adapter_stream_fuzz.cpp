// One provider adapter's event-stream reading (BRELVOX_FUZZ_FORMAT names
// the adapter) on an arbitrary upstream stream, handed out in pieces whose
// sizes the input's first byte picks: what reaches the agent is the stream's
// lines in order, each ending in one LF (a CR before it dropped), up to where
// the adapter stops, and nothing is aborted, since the stream ends cleanly.

#include <algorithm>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "proxy/adapter.h"
#include "proxy/event_channel.h"
#include "proxy/run_sync.h"
#include "proxy/session_state.h"
#include "proxy/upstream_client.h"

using namespace brelvox;
using namespace brelvox::proxy;

namespace {

class DiscardWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return {};
  }
  Task<Status> Flush() override { co_return Status{}; }
  void Abort() override { aborted_ = true; }
  bool HeaderWritten() const override { return status_ != 0; }

  const std::string& body() const { return body_; }
  bool aborted() const { return aborted_; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
  bool aborted_ = false;
};

// The bytes in pieces of at most `piece` bytes, as a network read gives them.
class PiecewiseBody final : public BodyReader {
 public:
  PiecewiseBody(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  Task<Result<std::size_t>> Read(char* dst, std::size_t n) override {
    const std::size_t k = std::min({n, piece_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, k, dst);
    pos_ += k;
    co_return k;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

const std::shared_ptr<EventSink>& events() {
  static const auto sink = std::make_shared<EventSink>();
  return sink;
}

// The stream as relayed whole: every line ended by one LF, a CR before it dropped.
std::string relayed_lines(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line);
    out += '\n';
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return out;
}

Adapter& adapter() {
  static const std::unique_ptr<Adapter> made = [] {
    AdapterContext ctx{"fuzz", "", "", events(), std::make_shared<UpstreamClient>(), std::make_shared<SessionState>()};
    for (const auto& f : RegisteredAdapters()) {
      if (f.format == BRELVOX_FUZZ_FORMAT) return f.make(ctx);
    }
    fuzz::require(false, "the adapter is registered");
    return std::unique_ptr<Adapter>();
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::setup(data, size);
  if (input.empty()) return 0;
  const std::size_t piece = 1 + static_cast<unsigned char>(input[0]) % 64 * 97;
  input.remove_prefix(1);
  DiscardWriter w;
  PiecewiseBody body(input, piece);
  RunSync(adapter().ReadEventStream(Context::background(), w, body));
  fuzz::require(!w.aborted(), "a clean stream is not aborted");
  fuzz::require(relayed_lines(input).starts_with(w.body()), "the stream's lines are relayed in order");
  AIEvent ev;
  while (events()->Channel()->TryRecv(ev) == RecvStatus::kEvent) {
  }
  return 0;
}
