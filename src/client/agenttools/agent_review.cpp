#include "client/agenttools/agent_review.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/duration.h"
#include "base/file_read.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "challenge/validation.h"
#include "client/agenttools/agent_diag.h"
#include "client/agenttools/review_inputs.h"
#include "client/server_auth.h"
#include "judge/source_policy_error.h"
#include "logging/logging.h"
#include "reviewcontract/result_validation.h"
#include "reviewcontract/vocabulary.h"
#include "safepath/safe_path.h"
#include "taskgen/generator.h"
#include "taskgen/provider_config.h"

namespace brelvox::client::agenttools {

namespace rc = reviewcontract;

namespace {

// A metadata file is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxMetadataBytes = 1u << 20;

const logging::Logger& diagLog() {
  static const logging::Logger l = logging::For("agent-diagnostics");
  return l;
}

class configuredReviewer final : public agentReviewer {
 public:
  explicit configuredReviewer(std::shared_ptr<judge::Reviewer> r) : r_(std::move(r)) {}
  Result<rc::PreparedReviewPlan> PrepareReviewPlan(const rc::ReviewRequest& request) const override {
    return r_->PrepareReviewPlan(request);
  }
  outcome ReviewPrepared(const Context& ctx, const rc::ReviewRequest& request,
                         const rc::PreparedReviewPlan& plan) const override {
    auto out = r_->ReviewPrepared(ctx, request, plan);
    return {std::move(out.result), std::move(out.err)};
  }

 private:
  std::shared_ptr<judge::Reviewer> r_;
};

std::int64_t reviewFileBytes(const std::vector<rc::ReviewFile>& files) {
  std::int64_t n = 0;
  for (const auto& f : files) n += static_cast<std::int64_t>(f.data.size());
  return n;
}

std::unexpected<Error> failure(std::string_view code, const Error& cause) {
  return fail(newAgentReviewFailure(code, cause));
}

// A step's error as a failure error, its code found in the error itself.
std::unexpected<Error> failureFrom(const Error& err) {
  return failure(reviewFailureCodeFromAgentError(err, nullptr), err);
}

// Guidance as the review takes it: normalised, none when nothing remains.
Result<std::vector<std::string>> normalizedGuidance(const std::vector<std::string>& items) {
  auto g = challenge::NormalizeAIReviewGuidance(items);
  if (!g) return fail(g.error());
  return g->value_or(std::vector<std::string>{});
}

}  // namespace

Result<std::shared_ptr<const agentReviewer>> newAgentReviewer(const judge::ReviewerConfig& config) {
  auto r = judge::NewConfiguredReviewer(config);
  if (!r) return fail(r.error());
  return std::shared_ptr<const agentReviewer>(std::make_shared<configuredReviewer>(std::move(*r)));
}

std::string AgentReviewFailureError::Error() const {
  return rc::ValidReviewFailureCode(Code) ? Code : std::string(rc::ReviewFailureUnavailable);
}

Error newAgentReviewFailure(std::string_view code, std::optional<Error> cause) {
  AgentReviewFailureError detail{std::string(code)};
  detail.Code = detail.Error();
  std::string text = detail.Code;
  if (!cause) return Error::with_detail(std::move(text), std::move(detail));
  return Error::with_detail(std::move(text), std::move(detail), std::vector<Error>{*cause});
}

std::optional<std::string> agentReviewFailureCode(const Error& err) {
  const auto* f = err.as<AgentReviewFailureError>();
  if (!f) return std::nullopt;
  return f->Error();
}

rc::ReviewFailureCode reviewFailureCodeFromAgentError(const Error& err, const rc::ReviewResult* result) {
  if (result && rc::ValidReviewFailureCode(result->failure_code)) return result->failure_code;
  if (const auto* p = err.as<judge::ReviewSourcePolicyError>(); p && rc::ValidReviewFailureCode(p->Code)) {
    return p->Code;
  }
  if (is(err, kCanceled)) return std::string(rc::ReviewFailureCanceled);
  if (is(err, kDeadlineExceeded)) return std::string(rc::ReviewFailureTimeout);
  return std::string(rc::ReviewFailureUnavailable);
}

Result<std::string> normalizeAgentReviewTaskType(std::string_view taskType) {
  std::string t = taskgen::NormalizeTaskType(taskType);
  if (t == "http" || t == "web" || t == "stdio") return t;
  return fail(newAgentReviewFailure(rc::ReviewFailureInvalidSource));
}

Result<localMetadata> localReviewMetadata(const std::string& taskPath) {
  struct stat st{};
  if (::stat(taskPath.c_str(), &st) != 0) return fail(wrap(sys_error("stat", taskPath, errno), "stat task path"));
  // Lexical parents, as the player wrote the path.
  const std::string dir = safepath::Clean(S_ISDIR(st.st_mode) ? taskPath : taskPath + "/..");
  localMetadata out{"http", {}};
  if (!equal_fold_ascii(pathBase(dir), "task")) return out;

  const std::string path = safepath::Clean(dir + "/../meta.json");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return out;
    return fail(wrap(sys_error("open", path, errno), "read review metadata"));
  }
  struct stat mst{};
  if (::fstat(fd.get(), &mst) != 0) return fail(wrap(sys_error("stat", path, errno), "read review metadata"));
  if (!S_ISREG(mst.st_mode)) return failf("read review metadata: {}: not a regular file", path);
  auto text = read_to_end(fd.get(), path, kMaxMetadataBytes);
  if (!text) return fail(wrap(text.error(), "read review metadata"));
  if (text->size() > kMaxMetadataBytes) return failf("read review metadata: {}: file too large", path);
  auto meta = json::decode_record<reviewTaskMetadata>(*text, json::Mode::Lenient, kMaxMetadataBytes);
  if (!meta) return fail(wrap(meta.error(), "parse review metadata"));

  auto guidance = normalizedGuidance(meta->ai_review_guidance);
  if (!guidance) return fail(newAgentReviewFailure(rc::ReviewFailureInputTooLarge, guidance.error()));
  out.guidance = std::move(*guidance);
  if (!trim_space(meta->task_type).empty()) {
    auto t = normalizeAgentReviewTaskType(meta->task_type);
    if (!t) return fail(t.error());
    out.taskType = std::move(*t);
  }
  diagLog().debug("resolved local review metadata",
                  {{"task_type", out.taskType}, {"ai_review_guidance_items", static_cast<std::int64_t>(out.guidance.size())}});
  return out;
}

Result<matchReviewInput> decodeMatchReviewInput(const json::Value& answer) {
  return json::read_fields<matchReviewInput>(answer, "", json::Mode::Lenient);
}

Result<std::vector<rc::ReviewFile>> reviewTaskFilesFromMatchPayload(const matchReviewInput& payload) {
  std::vector<rc::ReviewFile> files;
  if (!payload.task_files.empty()) {
    files.reserve(payload.task_files.size());
    for (const auto& f : payload.task_files) {
      auto data = base64::decode(f.content);
      if (!data) return fail(judge::newReviewSourcePolicyError(rc::ReviewFailureInvalidSource));
      files.push_back({f.filename, std::move(*data)});
    }
    return files;
  }
  std::string name(trim_space(payload.task_filename));
  if (name.empty()) name = "TASK.md";
  files.push_back({std::move(name), payload.task_markdown});
  return files;
}

Result<agentReviewInput> prepareMatchReviewInput(const matchReviewInput& p) {
  if (p.task_markdown.empty()) return failf("match review input is missing task markdown");
  if (p.submission_files.empty()) return failf("match review input is missing submission files");
  reviewTaskMetadata meta;
  if (!trim_space(p.task_metadata).empty()) {
    auto m = json::decode_record<reviewTaskMetadata>(p.task_metadata, json::Mode::Lenient);
    if (!m) return fail(wrap(m.error(), "match review input has invalid task metadata"));
    meta = std::move(*m);
  }
  auto guidance = normalizedGuidance(meta.ai_review_guidance);
  if (!guidance) return fail(wrap(guidance.error(), "match review input has invalid AI review guidance"));
  auto taskType = normalizeAgentReviewTaskType(meta.task_type);
  if (!taskType) return fail(taskType.error());
  auto files = ReviewFilesFromSubmissionFiles(p.submission_files);
  if (!files) return failureFrom(files.error());
  auto taskFiles = reviewTaskFilesFromMatchPayload(p);
  if (!taskFiles) return failureFrom(taskFiles.error());
  std::string primary(trim_space(p.task_filename));
  if (primary.empty()) primary = "TASK.md";
  auto context = BuildV2ReviewTaskContext(*taskFiles, primary);
  if (!context) return failureFrom(context.error());

  agentReviewInput in;
  in.TaskType = std::move(*taskType);
  in.TaskContext = std::move(*context);
  in.Guidance = std::move(*guidance);
  in.Files = std::move(*files);
  in.SourceLabel = fmt::format("match:{}/player:{}", p.match_id, p.player_id);
  in.TaskLabel = fmt::format("match:{}/{}", p.match_id, p.task_filename);
  in.FileCount = static_cast<std::int64_t>(p.submission_files.size());
  return in;
}

std::string matchReviewInputPath(std::string_view matchID, std::int64_t playerID) {
  std::string path = "/api/matches/" + path_escape(matchID) + "/review-input";
  if (playerID > 0) path += "?player_id=" + std::to_string(playerID);
  return path;
}

Status RunAgentReview(const Context& ctx, const AgentReviewOptions& opts) {
  if (!opts.MatchID.empty()) return RunAgentReviewMatch(ctx, opts);
  return RunAgentReviewLocal(ctx, opts);
}

Status RunAgentReviewLocal(const Context& ctx, const AgentReviewOptions& opts) {
  diagLog().info("starting local agent-review", {{"format", opts.Format}});
  auto task = collectReviewTaskContext(opts.TaskPath);
  if (!task) return fail(task.error());
  auto meta = localReviewMetadata(opts.TaskPath);
  if (!meta) return fail(meta.error());
  auto source = collectReviewSource(opts.SourcePath);
  if (!source) return fail(source.error());
  auto files = ReviewFilesFromSubmissionFiles(*source);
  if (!files) return failureFrom(files.error());

  agentReviewInput in;
  in.TaskType = meta->taskType;
  in.TaskContext = std::move(task->context);
  in.Guidance = std::move(meta->guidance);
  in.Files = std::move(*files);
  in.SourceLabel = opts.SourcePath;
  in.TaskLabel = opts.TaskPath;
  in.FileCount = static_cast<std::int64_t>(source->size());
  diagLog().info("prepared local agent-review input",
                 {{"task_type", in.TaskType},
                  {"source_files", in.FileCount},
                  {"source_bytes", reviewFileBytes(in.Files)},
                  {"task_files", static_cast<std::int64_t>(task->files)},
                  {"task_context_bytes", static_cast<std::int64_t>(in.TaskContext.size())},
                  {"ai_review_guidance_items", static_cast<std::int64_t>(in.Guidance.size())}});
  return runAgentReview(ctx, opts, in);
}

Status RunAgentReviewMatch(const Context& ctx, const AgentReviewOptions& opts) {
  auto auth = resolveServerAuth(opts.ServerURL);
  if (!auth) return fail(auth.error());
  const std::string path = matchReviewInputPath(opts.MatchID, opts.PlayerID);
  diagLog().info("starting match agent-review", {{"match", opts.MatchID},
                                                 {"player_id", opts.PlayerID},
                                                 {"server", auth->server_url},
                                                 {"username", auth->username},
                                                 {"format", opts.Format}});
  matchReviewInput payload;
  auto got = getJSONWithAuth(ctx, auth->server_url, auth->token, path, opts.RequestTimeout,
                             [&](const json::Value& v) -> Status {
                               auto decoded = decodeMatchReviewInput(v);
                               if (!decoded) return fail(decoded.error());
                               payload = std::move(*decoded);
                               return {};
                             });
  if (!got) {
    diagLog().error("failed to fetch match review input",
                    {{"match", opts.MatchID}, {"player_id", opts.PlayerID}, {"error", got.error()}});
    return fail(got.error());
  }
  auto in = prepareMatchReviewInput(payload);
  if (!in) return fail(in.error());
  diagLog().info("downloaded match review input",
                 {{"match", payload.match_id},
                  {"player_id", payload.player_id},
                  {"task_type", in->TaskType},
                  {"task_files", static_cast<std::int64_t>(payload.task_files.size())},
                  {"task_context_bytes", static_cast<std::int64_t>(in->TaskContext.size())},
                  {"submission_files", in->FileCount},
                  {"source_bytes", reviewFileBytes(in->Files)},
                  {"ai_review_guidance_items", static_cast<std::int64_t>(in->Guidance.size())}});
  return runAgentReview(ctx, opts, *in);
}

Status runAgentReview(const Context& ctx, const AgentReviewOptions& opts, const agentReviewInput& input) {
  const OutputWriter writer = opts.Stdout ? opts.Stdout : OutputWriter(writeStdout);
  const std::string format = opts.Format.empty() ? "text" : opts.Format;

  auto cfg = reviewerConfigFromEnv(opts.Provider, opts.Model);
  if (opts.Timeout.count() > 0) cfg.Timeout = format_duration(opts.Timeout);
  auto timeout = taskgen::ResolveTimeout(cfg.Timeout, "AI_REVIEW_TIMEOUT", judge::DefaultReviewTimeout);
  if (!timeout) return fail(timeout.error());
  auto providerTimeout =
      taskgen::ResolveTimeout(cfg.ProviderTimeout, "AI_REVIEW_PROVIDER_TIMEOUT", std::chrono::nanoseconds(0));
  if (!providerTimeout) return fail(providerTimeout.error());
  diagLog().debug("resolved agent-review timeouts", {{"timeout", *timeout}, {"provider_timeout", *providerTimeout}});

  auto [runCtx, release] = with_timeout(ctx, *timeout);
  struct releaseOnExit {
    CancelFunc f;
    ~releaseOnExit() { f(); }
  } releaser{release};

  const auto& factory = opts.NewReviewer ? opts.NewReviewer : AgentReviewerFactory(newAgentReviewer);
  auto reviewer = factory(cfg);
  if (!reviewer) {
    diagLog().error("agent-review provider unavailable",
                    {{"failure_code", rc::ReviewFailureUnavailable}, {"error", reviewer.error()}});
    return failure(rc::ReviewFailureUnavailable, reviewer.error());
  }

  const auto request = NewV2ReviewRequest(input.TaskType, input.TaskContext, input.Guidance, input.Files, {});
  auto plan = (*reviewer)->PrepareReviewPlan(request);
  if (!plan) {
    const auto code = reviewFailureCodeFromAgentError(plan.error(), nullptr);
    diagLog().warn("agent-review plan rejected", {{"failure_code", code}});
    return failure(code, plan.error());
  }
  diagLog().info("running prepared V2 agent-review", {{"pipeline_version", request.pipeline_version},
                                                      {"rubric_version", request.rubric_version},
                                                      {"source_policy_version", request.source_policy_version},
                                                      {"repair_policy_version", request.repair_policy_version},
                                                      {"files", input.FileCount},
                                                      {"eligible_files", plan->coverage.eligible_files},
                                                      {"reviewed_files", plan->coverage.reviewed_files},
                                                      {"reviewed_bytes", plan->coverage.reviewed_bytes},
                                                      {"chunks", plan->coverage.total_chunks},
                                                      {"max_calls", plan->max_calls},
                                                      {"reserved_tokens", plan->reserved_tokens}});

  auto out = (*reviewer)->ReviewPrepared(runCtx, request, *plan);
  if (out.err) {
    const auto code = reviewFailureCodeFromAgentError(*out.err, out.result ? &*out.result : nullptr);
    diagLog().error("agent-review failed", {{"failure_code", code}});
    return failure(code, *out.err);
  }
  if (!out.result) {
    diagLog().error("agent-review failed", {{"failure_code", rc::ReviewFailureUnavailable}});
    return fail(newAgentReviewFailure(rc::ReviewFailureUnavailable));
  }
  const auto& result = *out.result;
  if (auto st = rc::ValidateV2Result(result); !st) {
    diagLog().error("agent-review result rejected", {{"failure_code", rc::ReviewFailureModelInvalid}});
    return failure(rc::ReviewFailureModelInvalid, st.error());
  }

  agentReviewOutput shown{input.SourceLabel, input.TaskLabel, input.FileCount, opts.TestPassRate, result};
  BRELVOX_TRY(emitAgentReviewOutput(writer, format, opts.OutputPath, shown));

  if (result.status == rc::ReviewStatusComplete) {
    logCompletedAgentReview(result);
    return {};
  }
  const std::string code =
      rc::ValidReviewFailureCode(result.failure_code) ? result.failure_code : std::string(rc::ReviewFailureUnavailable);
  diagLog().warn("agent-review did not complete", {{"status", result.status}, {"failure_code", code}});
  return fail(newAgentReviewFailure(code));
}

void logCompletedAgentReview(const rc::ReviewResult& result) {
  diagLog().debug("agent-review projection complete",
                  {{"pipeline_version", result.pipeline_version},
                   {"rubric_version", result.rubric_version},
                   {"status", result.status},
                   {"eligible_files", result.coverage.eligible_files},
                   {"reviewed_files", result.coverage.reviewed_files},
                   {"chunks", result.coverage.total_chunks},
                   {"finding_count", static_cast<std::int64_t>(result.findings.size())}});
}

}  // namespace brelvox::client::agenttools
