#include "challenge/workspace.h"

#include "base/file_read.h"

namespace brelvox::challenge {

using json::kNullWhenEmpty;
using json::RecordOf;

void fields(auto& io, RecordOf<ChallengeWorkspace> auto& w) {
  io("schema_version", w.schema_version);
  io("server_url", w.server_url);
  io("challenge_id", w.challenge_id);
  io("slug", w.slug);
  io("version", w.version);
  io("task_checksum", w.task_checksum);
  io("bundle_checksum", w.bundle_checksum);
  io("task_type", w.task_type);
  io("runtimes", w.runtimes, kNullWhenEmpty);
  io("submission", w.submission);
}
BRELVOX_JSON_FIELDS_DEFINE(ChallengeWorkspace)

namespace {
constexpr std::size_t kMaxManifestBytes = 1u << 20;
}  // namespace

std::string encodeChallengeWorkspace(const ChallengeWorkspace& ws) { return json::encode_record(ws, true); }

Result<ChallengeWorkspace> LoadChallengeWorkspace(std::string_view directory) {
  const std::string path = std::string(directory) + "/" + std::string(kWorkspaceManifestName);
  // The workspace came from a server and is the agent's to change: a FIFO
  // at the manifest's name must not hang submit, status or proxy.
  auto fd = open_regular(path, false);
  if (!fd) return fail(wrap(fd.error(), "read challenge workspace manifest"));
  auto text = read_to_end(fd->get(), path, kMaxManifestBytes);
  if (!text) return fail(wrap(text.error(), "read challenge workspace manifest"));
  if (text->size() > kMaxManifestBytes) {
    return fail(wrap(errorf("{}: larger than {} bytes", path, kMaxManifestBytes), "read challenge workspace manifest"));
  }
  auto v = json::parse_first(*text, kMaxManifestBytes);
  if (!v) return fail(wrap(v.error(), "decode challenge workspace manifest"));
  auto ws = json::read_fields<ChallengeWorkspace>(*v, "", json::Mode::Strict);
  if (!ws) return fail(wrap(ws.error(), "decode challenge workspace manifest"));
  if (ws->schema_version != WorkspaceSchemaVersion || ws->server_url.empty() || ws->challenge_id.empty() ||
      ws->version <= 0 || ws->task_checksum.size() != 64) {
    return failf("challenge workspace manifest is incomplete");
  }
  return ws;
}

ArchiveLimits effectiveArchiveLimits(const ChallengeSubmissionPolicy& policy) {
  return policy.archive.max_compressed_bytes > 0 ? policy.archive : DefaultArchiveLimits();
}

}  // namespace brelvox::challenge
