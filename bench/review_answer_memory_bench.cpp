// The memory a model's answer costs. A provider (or a server posing as one)
// may answer with up to 32 MiB, most of it a member nobody reads; the answer
// must cost about its own size, not a document tree of it.
// - one answer of 32 MiB whose first member is 16 million small numbers:
//   the resident size the call adds above what the process held before it
//   (goal: at most about three times the answer's size);
// - a whole review with the default limits and concurrency (four calls at
//   once) whose every call gets such an answer: the process's peak resident
//   size (goal: under 200 MB).
//
// The answers come from a server in a child process, forked before anything
// else runs, so that its own copies of the answer never count here.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "judge/reviewer.h"
#include "logging/logging.h"
#include "taskgen/chat_client.h"

namespace {

using namespace brelvox;

constexpr std::size_t kAnswerBytes = taskgen::kMaxChatResponseBytes;

// Content that every stage of the review reads as a sound (if empty) answer.
constexpr std::string_view kContent =
    R"({"items":[],"verdicts":[],"assessments":[)"
    R"({"category":"structure","level":"adequate","evidence_ids":[]},)"
    R"({"category":"error_handling","level":"adequate","evidence_ids":[]},)"
    R"({"category":"readability","level":"adequate","evidence_ids":[]},)"
    R"({"category":"best_practices","level":"adequate","evidence_ids":[]}]})";

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A chat completion of exactly kAnswerBytes: an unread member of small
// numbers first, then the choice and the usage.
std::string largeAnswer() {
  const std::string tail = R"(],"choices":[{"index":0,"message":{"role":"assistant","content":)" +
                           jsonString(kContent) +
                           R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120}})";
  std::string body = R"({"id":"chatcmpl-1","object":"chat.completion","padding":[0)";
  body.reserve(kAnswerBytes);
  while (body.size() + 2 + tail.size() <= kAnswerBytes) body += ",0";
  body += tail;
  body.append(kAnswerBytes - body.size(), ' ');
  return body;
}

void serveConnection(int fd, const std::string& answer) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(answer.size()) + "\r\n\r\n";
  std::string in;
  char buf[65536];
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return ::close(fd), void();
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    std::string headers = in.substr(0, end);
    for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = headers.find("content-length:"); at != std::string::npos) {
      length = std::stoul(headers.substr(at + 15));
    }
    while (in.size() < end + 4 + length) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return ::close(fd), void();
      in.append(buf, static_cast<std::size_t>(n));
    }
    in.erase(0, end + 4 + length);
    for (const std::string* part : {&head, &answer}) {
      std::size_t sent = 0;
      while (sent < part->size()) {
        const ssize_t n = ::write(fd, part->data() + sent, part->size() - sent);
        if (n <= 0) return ::close(fd), void();
        sent += static_cast<std::size_t>(n);
      }
    }
  }
}

// The child: answers every request on loopback with the large answer.
[[noreturn]] void serve(int listener) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string answer = largeAnswer();
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd, &answer] { serveConnection(fd, answer); }).detach();
  }
}

int gPort = 0;

void startServer() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bench server");
    std::exit(1);
  }
  gPort = ntohs(addr.sin_port);
  if (::fork() == 0) serve(listener);
  ::close(listener);
}

std::string baseURL() { return "http://127.0.0.1:" + std::to_string(gPort) + "/v1"; }

double statusMiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;  // kB
  }
  return 0;
}

// Starts a new peak: the kernel's high-water mark goes back to the current
// resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_OneLargeAnswer(benchmark::State& state) {
  auto client = taskgen::NewClientWithBaseURL("", "gpt-4o", baseURL());
  double worst = 0;
  for (auto _ : state) {
    resetPeak();
    const double before = statusMiB("VmRSS:");
    auto r = client->ChatJSONOnceWithUsage(Context::background(), "s", "u", 0);
    const double above = statusMiB("VmHWM:") - before;
    if (!r.ok()) state.SkipWithError(r.error->text().c_str());
    worst = std::max(worst, above);
  }
  const double answer = static_cast<double>(kAnswerBytes) / (1 << 20);
  state.counters["answer_MiB"] = answer;
  state.counters["peak_above_MiB"] = worst;
  state.counters["times_answer"] = worst / answer;
}
// Goal: at most about 3 times the answer's size.
BENCHMARK(BM_OneLargeAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<reviewcontract::ReviewFile> sources() {
  std::vector<reviewcontract::ReviewFile> files;
  for (int f = 0; f < 8; ++f) {
    std::string text = "package main\n\n";
    for (int i = 0; text.size() < 20000; ++i) {
      text += "func f" + std::to_string(f) + "_" + std::to_string(i) + "(x int) int { return x * " +
              std::to_string(i) + " }\n";
    }
    files.push_back({"f" + std::to_string(f) + ".go", text});
  }
  return files;
}

void BM_ReviewWithLargeAnswers(benchmark::State& state) {
  const std::map<std::string, std::string> vars = {{"AI_PROVIDER_BENCH_MODEL", "bench-model"},
                                                   {"AI_PROVIDER_BENCH_BASE_URL", baseURL()}};
  judge::ReviewerConfig cfg;
  cfg.ProviderList = "bench";
  cfg.LookupEnv = [&vars](const std::string& name) -> std::pair<std::string, bool> {
    auto it = vars.find(name);
    return it == vars.end() ? std::pair<std::string, bool>{"", false} : std::pair<std::string, bool>{it->second, true};
  };
  auto reviewer = judge::NewConfiguredReviewer(cfg);
  if (!reviewer) {
    state.SkipWithError(reviewer.error().text().c_str());
    return;
  }
  reviewcontract::ReviewRequest request;
  request.pipeline_version = request.result_schema_version = request.rubric_version = request.source_policy_version =
      request.repair_policy_version = 2;
  request.task_type = "stdio";
  request.task_context = "Read numbers and print their sum.";
  request.files = sources();
  double peak = 0;
  std::string status;
  std::int64_t chunks = 0;
  for (auto _ : state) {
    resetPeak();
    auto plan = (*reviewer)->PrepareReviewPlan(request);
    if (!plan) {
      state.SkipWithError(plan.error().text().c_str());
      return;
    }
    chunks = plan->coverage.total_chunks;
    auto out = (*reviewer)->ReviewPrepared(Context::background(), request, *plan);
    status = out.err ? out.err->text() : out.result.status;
    peak = std::max(peak, statusMiB("VmHWM:"));
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["peak_rss_MiB"] = peak;
  state.SetLabel(status);
}
// Goal: a peak under 200 MB.
BENCHMARK(BM_ReviewWithLargeAnswers)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so the child may use threads of its own.
  startServer();
  logging::SetupClient(false, logging::discard_writer());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
