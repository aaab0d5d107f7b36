// The local event bridge on an arbitrary body from an authorised loopback
// caller: every body gets an answer (204 or a refusal), and what it queues is
// within the bridge's size limits.

#include <atomic>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "proxy/event_bridge.h"
#include "proxy/event_channel.h"
#include "proxy/run_sync.h"

using namespace brelvox;
using namespace brelvox::proxy;

namespace {

constexpr std::string_view kToken = "fuzz-token-0123456789abcdefghijklmnopqrstuv";

class StatusWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view) override {
    if (status_ == 0) status_ = 200;
    return {};
  }
  Task<Status> Flush() override { co_return Status{}; }
  void Abort() override {}
  bool HeaderWritten() const override { return status_ != 0; }
  int status() const { return status_; }

 private:
  Headers header_;
  int status_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::setup(data, size);
  static const auto sink = std::make_shared<EventSink>();
  static const LocalEventBridge bridge("fuzz", std::string(kToken), sink,
                                       std::make_shared<std::atomic<std::int64_t>>(0));
  Request r;
  r.Method = "POST";
  r.Target = r.Path = r.RawPath = std::string(kLocalEventBridgePath);
  r.Host = "127.0.0.1:8080";
  r.RemoteAddr = "127.0.0.1:50000";
  r.Header.Set("Authorization", "Bearer " + std::string(kToken));
  r.ContentLength = static_cast<std::int64_t>(body.size());
  r.SetBody(std::make_shared<StringBody>(std::string(body)));
  StatusWriter w;
  RunSync(bridge.Handle(w, r));
  fuzz::require(w.status() != 0, "every body is answered");
  AIEvent ev;
  while (sink->Channel()->TryRecv(ev) == RecvStatus::kEvent) {
    fuzz::require(ev.Content.size() <= kLocalEventMaxContentBytes, "queued content within its limit");
  }
  return 0;
}
