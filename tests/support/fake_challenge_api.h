#pragma once
// The master server's challenge API on a FakeMaster: a catalog, challenge
// details with their versions, bundles served with their checksum header,
// submission readiness, multipart submissions (each part recorded in order
// with its name, file name, content type and bytes), submission lists and
// scripted status answers. Any route's answer can be replaced by a scripted
// reply (a 429 with Retry-After, a plain-text 500, ...).
//
// Paths are matched as sent (percent-encoded), the query ignored except
// where a route reads it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_master.h"

namespace brelvox::test {

struct FakeBundleFile {
  std::string name;  // "task/..."
  std::string data;
};

// A bundle as a server publishes it: the gzip-compressed tar of
// "challenge.json" and the task files, the canonical checksum of the task
// files, and the SHA-256 of the bytes.
struct FakeBundle {
  std::string bytes;
  std::string task_checksum;
  std::string sha256;
};
FakeBundle make_fake_bundle(const std::string& challenge_id, const std::string& slug, std::int64_t version,
                            const std::vector<FakeBundleFile>& files);

struct FakeVersion {
  // The version record served in the detail answer ("version", "id",
  // "public_bundle_checksum", "task_checksum", "submission" ...).
  nlohmann::json info;
  std::string bundle;
  // The X-Checksum-SHA256 header; nullopt leaves the header out.
  std::optional<std::string> checksum_header;
};

// One part of a received multipart form.
struct FakeFormPart {
  std::string name;
  std::string filename;      // "" when the part has none
  std::string content_type;  // "" when the part has none
  std::string data;
};

struct FakeUpload {
  std::string challenge_id;
  std::string content_type;  // of the whole request
  std::string body;          // the raw form
  std::vector<FakeFormPart> parts;  // in order; empty when the form did not parse
};

// Splits a multipart/form-data body by the boundary of its content type.
std::vector<FakeFormPart> parse_multipart(const std::string& content_type, const std::string& body);

class FakeChallengeAPI {
 public:
  explicit FakeChallengeAPI(FakeMaster& master);

  std::string base_url() const { return master_.base_url(); }

  // A challenge record (at least "id" and "slug"; "status" "active" makes it
  // listed by ?active=true) and its versions; routes for both id and slug.
  void add_challenge(nlohmann::json challenge, std::vector<FakeVersion> versions);
  // A version record with a generated bundle: id, checksums and policy filled.
  static FakeVersion version_with_bundle(const std::string& challenge_id, const std::string& slug,
                                         std::int64_t version, const std::vector<FakeBundleFile>& files,
                                         nlohmann::json submission_policy = nullptr);

  void set_ready(bool ready);
  // Replaces the answer of one route ("GET /api/challenges"); nullopt restores it.
  void set_reply(const std::string& method, const std::string& path, std::optional<Reply> reply);
  // The status answers of a submission, one per request; the last repeats.
  void script_statuses(const std::string& submission_id, std::vector<std::string> statuses);
  // The JSON record answered to the next submissions (fields override the default).
  void set_submission_answer(nlohmann::json fields);

  // Observation sessions. POST .../versions/{n}/sessions creates "ses-<n>"
  // (open, complete, expiring in an hour, the task checksum of the request)
  // whose ws_url is this master's; GET /api/challenge-sessions/{id} reads it;
  // POST .../submission-preflight answers what set_preflight gave (404
  // without one).
  std::optional<nlohmann::json> session(const std::string& id) const;
  // Adds or replaces a session record (at least "id") and its ws_url ("":
  // this master's).
  void set_session(nlohmann::json session, std::string ws_url = "");
  void set_preflight(const std::string& session_id, nlohmann::json answer);

  // Assessments. The answers to PUT and GET of
  // /api/agent-anticheat/assessments/{kind}/{id} (the id as sent,
  // percent-encoded), one per request whatever its method; the last repeats.
  void script_assessments(const std::string& kind, const std::string& sent_id, std::vector<Reply> answers);
  // A record the client accepts for that status: "completed" is consistent
  // with high confidence, checked, with two reasons and a summary; "error"
  // has its end time; "pending" and "running" have neither.
  static nlohmann::json assessment_record(const std::string& id, const std::string& status);

  std::vector<FakeUpload> uploads() const;
  // Every request received so far (WebSocket handshakes included).
  std::vector<ReceivedRequest> requests() const { return master_.requests(); }

 private:
  void route(const std::string& method, const std::string& path, FakeMaster::HttpHandler h);
  std::optional<Reply> scripted(const std::string& method, const std::string& path) const;

  FakeMaster& master_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> challenges_;
  bool ready_ = true;
  std::map<std::string, std::optional<Reply>> replies_;
  std::map<std::string, std::vector<std::string>> statuses_;
  std::map<std::string, std::size_t> status_reads_;
  nlohmann::json submission_answer_ = nlohmann::json::object();
  std::vector<FakeUpload> uploads_;
  int submission_count_ = 0;
  struct Session {
    nlohmann::json record;
    std::string ws_url;
    std::optional<nlohmann::json> preflight;
  };
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::vector<Reply>> assessments_;
  std::map<std::string, std::size_t> assessment_reads_;
  int session_count_ = 0;
};

}  // namespace brelvox::test
