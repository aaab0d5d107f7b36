#include "support/fake_challenge_api.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gzip.h"
#include "base/sha256.h"
#include "base/tar.h"
#include "base/text.h"
#include "base/time.h"

namespace brelvox::test {

namespace {

// The canonical checksum, computed here on its own so that the client's
// version is checked against a second reading of the rule.
std::string canonical_checksum(std::vector<FakeBundleFile> files) {
  std::vector<std::string> lines;
  for (const auto& f : files) lines.push_back(fmt::format("{}:{}:{}\n", f.name.size(), f.name, sha256_hex(f.data)));
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& l : lines) all += l;
  return sha256_hex(all);
}

std::string header_param(std::string_view header, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  std::size_t at = 0;
  for (;;) {
    at = header.find(needle, at);
    if (at == std::string_view::npos) return "";
    if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';') break;
    at += needle.size();
  }
  std::string_view v = header.substr(at + needle.size());
  if (!v.empty() && v.front() == '"') {
    v.remove_prefix(1);
    return std::string(v.substr(0, v.find('"')));
  }
  return std::string(trim_space(v.substr(0, v.find(';'))));
}

}  // namespace

FakeBundle make_fake_bundle(const std::string& challenge_id, const std::string& slug, std::int64_t version,
                            const std::vector<FakeBundleFile>& files) {
  const std::string sum = canonical_checksum(files);
  nlohmann::json manifest = {{"schema_version", 1}, {"challenge_id", challenge_id}, {"slug", slug},
                             {"version", version},  {"task_checksum", sum},         {"bundle_checksum", sum},
                             {"task_type", "algo"}, {"runtimes", {"python"}}};
  TarWriter tar;
  tar.add_file("challenge.json", manifest.dump());
  for (const auto& f : files) tar.add_file(f.name, f.data);
  auto gz = gzip_compress(tar.finish());
  FakeBundle b;
  b.bytes = gz ? *gz : std::string();
  b.task_checksum = sum;
  b.sha256 = sha256_hex(b.bytes);
  return b;
}

std::vector<FakeFormPart> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<FakeFormPart> parts;
  const std::string boundary = header_param(content_type, "boundary");
  if (boundary.empty()) return parts;
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos = body.find("\r\n", pos);
    if (pos == std::string::npos) break;
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    FakeFormPart part;
    std::string_view head(body.data() + pos, head_end - pos);
    for (;;) {
      const std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view key = line.substr(0, colon);
        std::string_view value = trim_space(line.substr(colon + 1));
        if (equal_fold_ascii(key, "Content-Disposition")) {
          part.name = header_param(value, "name");
          part.filename = header_param(value, "filename");
        } else if (equal_fold_ascii(key, "Content-Type")) {
          part.content_type = std::string(value);
        }
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    const std::size_t data_start = head_end + 4;
    const std::size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) break;
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

FakeChallengeAPI::FakeChallengeAPI(FakeMaster& master) : master_(master) {
  route("GET", "/api/challenges", [this](const ReceivedRequest& r) {
    const bool active = r.target.find("active=true") != std::string::npos;
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard g(mu_);
    for (const auto& c : challenges_) {
      if (!active || c.value("status", "") == "active") list.push_back(c);
    }
    return Reply::json(200, nlohmann::json{{"challenges", list}}.dump());
  });
}

void FakeChallengeAPI::route(const std::string& method, const std::string& path, FakeMaster::HttpHandler h) {
  master_.route(method, path, [this, method, path, h = std::move(h)](const ReceivedRequest& r) {
    if (auto s = scripted(method, path)) return *s;
    return h(r);
  });
}

std::optional<Reply> FakeChallengeAPI::scripted(const std::string& method, const std::string& path) const {
  std::lock_guard g(mu_);
  auto it = replies_.find(method + " " + path);
  if (it == replies_.end()) return std::nullopt;
  return it->second;
}

FakeVersion FakeChallengeAPI::version_with_bundle(const std::string& challenge_id, const std::string& slug,
                                                  std::int64_t version, const std::vector<FakeBundleFile>& files,
                                                  nlohmann::json submission_policy) {
  FakeBundle b = make_fake_bundle(challenge_id, slug, version, files);
  if (submission_policy.is_null()) {
    submission_policy = {{"attempts_per_day", 5},
                         {"cooldown_seconds", 60},
                         {"max_queued", 1},
                         {"allow_public_artifacts", false},
                         {"archive",
                          {{"max_compressed_bytes", 1 << 20},
                           {"max_expanded_bytes", 4 << 20},
                           {"max_file_bytes", 1 << 20},
                           {"max_files", 100},
                           {"max_path_depth", 8},
                           {"max_expansion_ratio", 100}}}};
  }
  FakeVersion v;
  v.info = {{"id", 100 + version},
            {"challenge_id", challenge_id},
            {"version", version},
            {"task_type", "algo"},
            {"accepted_runtimes", {"python"}},
            {"public_bundle_checksum", b.sha256},
            {"task_checksum", b.task_checksum},
            {"evaluator_fingerprint", "fp-1"},
            {"submission", submission_policy}};
  v.bundle = b.bytes;
  v.checksum_header = b.sha256;
  return v;
}

void FakeChallengeAPI::add_challenge(nlohmann::json challenge, std::vector<FakeVersion> versions) {
  const std::string id = challenge.value("id", "");
  const std::string slug = challenge.value("slug", "");
  nlohmann::json infos = nlohmann::json::array();
  for (const auto& v : versions) infos.push_back(v.info);
  const std::string detail = nlohmann::json{{"challenge", challenge}, {"versions", infos}}.dump();
  {
    std::lock_guard g(mu_);
    challenges_.push_back(challenge);
  }
  for (const std::string& key : {id, slug}) {
    if (!key.empty()) route("GET", "/api/challenges/" + key, [detail](const ReceivedRequest&) {
      return Reply::json(200, detail);
    });
  }
  for (const auto& v : versions) {
    const std::int64_t n = v.info.value("version", 0);
    const std::string base = fmt::format("/api/challenges/{}/versions/{}", id, n);
    route("GET", base + "/bundle", [v](const ReceivedRequest&) {
      Reply r;
      r.status = 200;
      r.body = v.bundle;
      r.headers.emplace_back("Content-Type", "application/gzip");
      if (v.checksum_header) r.headers.emplace_back("X-Checksum-SHA256", *v.checksum_header);
      return r;
    });
    route("POST", base + "/sessions", [this, id, n](const ReceivedRequest& r) {
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      std::string sid;
      {
        std::lock_guard g(mu_);
        sid = fmt::format("ses-{}", ++session_count_);
      }
      set_session({{"id", sid},
                   {"challenge_id", id},
                   {"version", n},
                   {"task_checksum", body.is_object() ? body.value("task_checksum", "") : ""},
                   {"status", "open"},
                   {"capture_completeness", "complete"},
                   {"expires_at", format_rfc3339(Time::now().add(std::chrono::hours(1)))}});
      std::lock_guard g(mu_);
      const Session& s = sessions_[sid];
      return Reply::json(201, nlohmann::json{{"session", s.record}, {"ws_url", s.ws_url},
                                             {"qualification_status", "not_qualified"}}.dump());
    });
    route("GET", base + "/submission-readiness", [this](const ReceivedRequest&) {
      std::lock_guard g(mu_);
      return Reply::json(200, nlohmann::json{{"ready", ready_}}.dump());
    });
  }
  route("POST", "/api/challenges/" + id + "/submissions", [this, id](const ReceivedRequest& r) {
    FakeUpload up{id, r.header("Content-Type"), r.body, parse_multipart(r.header("Content-Type"), r.body)};
    std::string sid;
    nlohmann::json answer;
    {
      std::lock_guard g(mu_);
      uploads_.push_back(up);
      sid = fmt::format("sub-{}", ++submission_count_);
      answer = {{"id", sid}, {"challenge_id", id}, {"status", "queued"}};
      for (auto& part : up.parts) {
        if (part.name == "version") answer["version"] = std::stoll(part.data);
        if (part.name == "solve_mode") answer["solve_mode"] = part.data;
      }
      answer.update(submission_answer_);
    }
    return Reply::json(201, answer.dump());
  });
  route("GET", "/api/challenges/" + id + "/submissions", [this, id](const ReceivedRequest&) {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard g(mu_);
    for (int i = 1; i <= submission_count_; ++i) {
      list.push_back({{"id", fmt::format("sub-{}", i)}, {"challenge_id", id}, {"status", "queued"}});
    }
    return Reply::json(200, nlohmann::json{{"submissions", list}}.dump());
  });
}

void FakeChallengeAPI::set_ready(bool ready) {
  std::lock_guard g(mu_);
  ready_ = ready;
}

void FakeChallengeAPI::set_reply(const std::string& method, const std::string& path, std::optional<Reply> reply) {
  std::lock_guard g(mu_);
  if (reply) {
    replies_[method + " " + path] = std::move(reply);
  } else {
    replies_.erase(method + " " + path);
  }
}

void FakeChallengeAPI::script_statuses(const std::string& submission_id, std::vector<std::string> statuses) {
  {
    std::lock_guard g(mu_);
    statuses_[submission_id] = std::move(statuses);
    status_reads_[submission_id] = 0;
  }
  route("GET", "/api/challenge-submissions/" + submission_id, [this, submission_id](const ReceivedRequest&) {
    std::lock_guard g(mu_);
    const auto& list = statuses_[submission_id];
    std::size_t& n = status_reads_[submission_id];
    const std::string status = list.empty() ? "queued" : list[std::min(n, list.size() - 1)];
    ++n;
    nlohmann::json answer = {{"submission", {{"id", submission_id}, {"status", status}}}};
    if (status == "evaluated") {
      answer["result"] = {{"submission_id", submission_id}, {"score", {{"total", 87.5}}}};
    }
    return Reply::json(200, answer.dump());
  });
}

void FakeChallengeAPI::set_submission_answer(nlohmann::json fields) {
  std::lock_guard g(mu_);
  submission_answer_ = std::move(fields);
}

std::optional<nlohmann::json> FakeChallengeAPI::session(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.record;
}

void FakeChallengeAPI::set_session(nlohmann::json session, std::string ws_url) {
  const std::string id = session.value("id", "");
  if (ws_url.empty()) ws_url = master_.ws_url("/ws/challenge-sessions/" + id);
  bool fresh = false;
  {
    std::lock_guard g(mu_);
    Session& s = sessions_[id];
    fresh = s.record.is_null();
    s.record = std::move(session);
    s.ws_url = std::move(ws_url);
  }
  if (!fresh) return;
  route("GET", "/api/challenge-sessions/" + id, [this, id](const ReceivedRequest&) {
    std::lock_guard g(mu_);
    const Session& s = sessions_[id];
    return Reply::json(200, nlohmann::json{{"session", s.record}, {"ws_url", s.ws_url}}.dump());
  });
  route("POST", "/api/challenge-sessions/" + id + "/submission-preflight", [this, id](const ReceivedRequest&) {
    std::lock_guard g(mu_);
    const Session& s = sessions_[id];
    if (!s.preflight) return Reply::json(404, R"({"error":"session not found"})");
    return Reply::json(200, s.preflight->dump());
  });
}

void FakeChallengeAPI::set_preflight(const std::string& session_id, nlohmann::json answer) {
  std::lock_guard g(mu_);
  sessions_[session_id].preflight = std::move(answer);
}

void FakeChallengeAPI::script_assessments(const std::string& kind, const std::string& sent_id,
                                          std::vector<Reply> answers) {
  const std::string path = "/api/agent-anticheat/assessments/" + kind + "/" + sent_id;
  bool fresh = false;
  {
    std::lock_guard g(mu_);
    fresh = !assessments_.contains(path);
    assessments_[path] = std::move(answers);
    assessment_reads_[path] = 0;
  }
  if (!fresh) return;
  for (const char* method : {"PUT", "GET"}) {
    route(method, path, [this, path](const ReceivedRequest&) {
      std::lock_guard g(mu_);
      const auto& list = assessments_[path];
      std::size_t& n = assessment_reads_[path];
      if (list.empty()) return Reply::json(404, R"({"error":"assessment not found"})");
      Reply r = list[std::min(n, list.size() - 1)];
      ++n;
      return r;
    });
  }
}

nlohmann::json FakeChallengeAPI::assessment_record(const std::string& id, const std::string& status) {
  nlohmann::json r = {{"subject", {{"kind", "challenge_submission"}, {"id", id}}},
                      {"status", status},
                      {"checked", false},
                      {"queued_at", "2026-12-17T10:00:00Z"},
                      {"updated_at", "2026-12-17T10:00:05Z"}};
  if (status == "running" || status == "completed" || status == "error") r["started_at"] = "2026-12-17T10:00:01Z";
  if (status == "completed") {
    r["verdict"] = "consistent";
    r["confidence"] = "high";
    r["checked"] = true;
    r["reason_codes"] = {"edit_sequence_coherent", "material_files_accounted_for"};
    r["summary"] = "The trace explains every material file.";
  }
  if (status == "completed" || status == "error") r["completed_at"] = "2026-12-17T10:00:05Z";
  return r;
}

std::vector<FakeUpload> FakeChallengeAPI::uploads() const {
  std::lock_guard g(mu_);
  return uploads_;
}

}  // namespace brelvox::test
