#include "challenge/submit.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "buildinfo/build_info.h"
#include "challenge/archive.h"
#include "challenge/collection.h"
#include "challenge/validation.h"
#include "protocol/log_code.h"

namespace brelvox::challenge {

namespace {

constexpr std::chrono::seconds kDefaultPollInterval{2};

struct ReadinessAnswer {
  bool ready = false;
};
void fields(auto& io, json::RecordOf<ReadinessAnswer> auto& r) { io("ready", r.ready); }

struct SubmissionList {
  std::vector<ChallengeSubmission> submissions;
};
void fields(auto& io, json::RecordOf<SubmissionList> auto& l) { io("submissions", l.submissions); }

bool valid_mode(std::string_view mode) {
  return mode == SolveModeManual || mode == SolveModeAIAssisted || mode == SolveModeAutonomous;
}

std::string log_id(std::string_view id) { return protocol::boundedLogCode(id); }

}  // namespace

runmeta::ClientIdentity currentClientIdentity() {
  return {"brelvox", std::string(buildinfo::Version), std::string(buildinfo::Build), std::string(buildinfo::Commit)};
}

bool finalSubmissionStatus(std::string_view status) {
  return status == SubmissionEvaluated || status == SubmissionFailed || status == SubmissionRejected ||
         status == SubmissionCanceled;
}

Status ChallengeClient::checkSubmissionReadiness(const Context& ctx, const ChallengeWorkspace& ws) const {
  ReadinessAnswer answer;
  BRELVOX_TRY(getJSON(ctx,
                      fmt::format("/api/challenges/{}/versions/{}/submission-readiness?task_checksum={}",
                                  path_escape(ws.challenge_id), ws.version, query_escape(ws.task_checksum)),
                      answer));
  if (!answer.ready) return failf("challenge evaluator is not ready");
  clientLog().debug("[FIX:issue-13-evaluator-drift] challenge submission readiness verified",
                    {{"challenge_id", log_id(ws.challenge_id)}, {"version", ws.version}});
  return {};
}

Result<ChallengeSubmission> ChallengeClient::Submit(const Context& ctx, const ChallengeSubmitOptions& opts) const {
  const std::string dir = opts.Directory.empty() ? std::string(".") : opts.Directory;
  if (!valid_mode(opts.Mode)) return failf("solve mode must be manual, ai_assisted, or autonomous");
  auto note = NormalizeSubmissionNote(opts.Note);
  if (!note) return fail(wrap(note.error(), "participant note"));
  auto ws = LoadChallengeWorkspace(dir);
  if (!ws) return fail(ws.error());
  if (ws->server_url != ServerURL) return failf("workspace server does not match selected server");
  if (opts.PublicArtifact && !ws->submission.allow_public_artifacts) {
    return failf("this challenge version does not allow public artifacts");
  }

  runmeta::DeclaredEnvironment declared = opts.Declared;
  declared.client = currentClientIdentity();
  Result<runmeta::DeclaredEnvironment> normalized;
  if (!opts.ObservationSessionID.empty() && opts.Mode != SolveModeManual) {
    if (!protocol::validWireIdentifier(opts.ObservationSessionID)) {
      return failf("challenge observation session ID is invalid");
    }
    // The observation's own evidence stands for the models here.
    normalized = runmeta::NormalizeDeclaredPreservingModelOrder(declared);
  } else {
    normalized = NormalizeSubmissionDeclared(opts.Mode, declared);
  }
  if (!normalized) return fail(wrap(normalized.error(), "declared metadata"));

  if (auto st = checkSubmissionReadiness(ctx, *ws); !st) {
    clientLog().warn("[FIX:issue-13-evaluator-drift] challenge submission readiness rejected",
                     {{"challenge_id", log_id(ws->challenge_id)}, {"version", ws->version}, {"error", st.error().text()}});
    return fail(st.error());
  }

  // A version that published no limits was pulled under the defaults; its
  // submission is held to the same ones.
  const ArchiveLimits limits = effectiveArchiveLimits(ws->submission);
  auto files = CollectChallengeWorkspace(dir + "/src", limits);
  if (!files) return fail(files.error());
  auto archive = BuildSubmissionArchive(*files);
  if (!archive) return fail(archive.error());
  if (auto check = ValidateSubmissionArchive(archive->bytes, limits, archive->checksum); !check) {
    return fail(wrap(check.error(), "verify local submission archive"));
  }
  const std::string declared_json = json::encode_record(*normalized);

  std::vector<MultipartPart> form;
  form.push_back({.name = "version", .data = std::to_string(ws->version)});
  form.push_back({.name = "task_checksum", .data = ws->task_checksum});
  form.push_back({.name = "solve_mode", .data = opts.Mode});
  form.push_back({.name = "public_artifact", .data = opts.PublicArtifact ? "true" : "false"});
  form.push_back({.name = "declared", .data = declared_json});
  if (!opts.ObservationSessionID.empty()) form.push_back({.name = "observation_session_id", .data = opts.ObservationSessionID});
  if (!note->empty()) form.push_back({.name = "note", .data = *note});
  clientLog().debug("challenge submission multipart prepared",
                    {{"challenge_id", log_id(ws->challenge_id)},
                     {"version", ws->version},
                     {"observation_session_present", !opts.ObservationSessionID.empty()},
                     {"declared_model_count", normalized->models.size()},
                     {"note_present", !note->empty()},
                     {"note_bytes", note->size()}});
  form.push_back({.name = "archive",
                  .data = archive->bytes,
                  .filename = "submission.tar.gz",
                  .content_type = "application/octet-stream"});

  auto resp = request(ctx, ChallengeCall{.method = "POST",
                                         .path = "/api/challenges/" + path_escape(ws->challenge_id) + "/submissions",
                                         .form = std::move(form)});
  if (!resp) return fail(resp.error());
  auto v = json::parse_first(resp->body, kMaxAnswerBytes);
  if (!v) return fail(wrap(v.error(), "decode challenge submission"));
  auto submission = json::read_fields<ChallengeSubmission>(*v, "", json::Mode::Lenient);
  if (!submission) return fail(wrap(submission.error(), "decode challenge submission"));
  clientLog().info("challenge submitted", {{"challenge_id", log_id(ws->challenge_id)},
                                           {"version", ws->version},
                                           {"submission_id", log_id(submission->id)},
                                           {"file_count", files->size()},
                                           {"archive_bytes", archive->bytes.size()},
                                           {"checksum", archive->checksum.substr(0, 8)},
                                           {"note_present", !note->empty()},
                                           {"note_bytes", note->size()}});
  return submission;
}

Result<std::vector<ChallengeSubmission>> ChallengeClient::ListSubmissions(const Context& ctx,
                                                                          std::string_view challenge_id,
                                                                          std::int64_t version) const {
  const std::string id(trim_space(challenge_id));
  if (id.empty()) return failf("challenge id is required");
  if (version <= 0) return failf("challenge version must be positive");
  SubmissionList list;
  BRELVOX_TRY(getJSON(ctx, fmt::format("/api/challenges/{}/submissions?version={}", path_escape(id), version), list));
  clientLog().debug("challenge submissions listed", {{"challenge_id", log_id(id)},
                                                     {"version", version},
                                                     {"submission_count", list.submissions.size()}});
  return std::move(list.submissions);
}

Result<ChallengeStatusResponse> ChallengeClient::Status(const Context& ctx, std::string_view submission_id) const {
  if (trim_space(submission_id).empty()) return failf("submission id is required");
  ChallengeStatusResponse out;
  BRELVOX_TRY(getJSON(ctx, "/api/challenge-submissions/" + path_escape(submission_id), out));
  return out;
}

Result<ChallengeStatusResponse> ChallengeClient::pollStatus(const Context& ctx, std::string_view submission_id,
                                                            std::chrono::nanoseconds interval,
                                                            const PollWait& wait) const {
  if (interval.count() <= 0) interval = kDefaultPollInterval;
  for (;;) {
    auto answer = Status(ctx, submission_id);
    if (!answer) return answer;
    if (finalSubmissionStatus(answer->submission.status)) return answer;
    BRELVOX_TRY(wait(ctx, interval));
  }
}

Result<ChallengeStatusResponse> ChallengeClient::PollStatus(const Context& ctx, std::string_view submission_id,
                                                            std::chrono::nanoseconds interval) const {
  return pollStatus(ctx, submission_id, interval, [](const Context& c, std::chrono::nanoseconds d) -> brelvox::Status {
    if (c.wait_for(std::chrono::duration_cast<Context::Clock::duration>(d))) return fail(*c.err());
    return {};
  });
}

}  // namespace brelvox::challenge
