#include "client/match_catalog.h"

#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "logging/logging.h"
#include "client/ws_proxy_env.h"

namespace brelvox::client {

namespace {

constexpr std::size_t kMaxCatalogBytes = 8u << 20;

const logging::Logger& log() {
  static const logging::Logger l = logging::For("client.match_catalog");
  return l;
}

Result<AvailableMatch> read_row(const json::Value& v, const std::string& path) {
  auto r = json::ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  AvailableMatch m;
  for (auto st : {r->get("id", m.id), r->get("name", m.name), r->get("connection_mode", m.connection_mode),
                  r->get("lifecycle", m.lifecycle), r->get("player_count", m.player_count),
                  r->get("max_players", m.max_players), r->get("private", m.is_private),
                  r->get("match_mode", m.match_mode)}) {
    if (!st) return fail(st.error());
  }
  return m;
}

Result<std::vector<AvailableMatch>> decode_catalog(std::string_view body) {
  auto v = json::parse(body, kMaxCatalogBytes);
  if (!v) return fail(v.error());
  auto r = json::ObjectReader::open(*v);
  if (!r) return fail(r.error());
  std::vector<AvailableMatch> rows;
  auto st = r->get_with("matches", [&](const json::Value& list, const std::string& path) -> Status {
    if (!list.is_array()) return failf("{}: expected array", path);
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto row = read_row(list[i], json::index_path(path, i));
      if (!row) return fail(row.error());
      rows.push_back(std::move(*row));
    }
    return {};
  });
  if (!st) return fail(st.error());
  return rows;
}

}  // namespace

Result<MatchCatalogClient> NewMatchCatalogClient(std::string_view server_url, std::string_view token) {
  auto origin = parse_http_origin(server_url);
  if (!origin) return fail(origin.error());
  if (trim_space(token).empty()) return failf("authentication token is required");
  MatchCatalogClient c;
  c.ServerURL = *origin;
  while (!c.ServerURL.empty() && c.ServerURL.back() == '/') c.ServerURL.pop_back();
  c.Token = std::string(token);
  return c;
}

Result<std::vector<AvailableMatch>> MatchCatalogClient::ListAvailableMatches(const Context& ctx) const {
  HttpRequest req;
  req.method = "GET";
  req.url = ServerURL + "/api/matches?view=available";
  req.headers = {{"Authorization", "Bearer " + Token}};
  req.max_response_bytes = kMaxCatalogBytes;
  log().debug("requesting participant match catalog", {{"path", "/api/matches"}, {"view", "available"}});
  if (auto st = use_env_proxy(req); !st) return fail(wrap(st.error(), "request available matches"));
  auto resp = http_do(ctx, req);
  if (!resp) return fail(wrap(resp.error(), "request available matches"));
  if (resp->status < 200 || resp->status > 299) {
    int status = static_cast<int>(resp->status);
    return fail(Error::with_detail(fmt::format("match catalog failed (HTTP {})", status), MatchCatalogHTTPError{status}));
  }
  auto rows = decode_catalog(resp->body);
  if (!rows) return fail(wrap(rows.error(), "decode match catalog response"));
  log().info("participant match catalog loaded", {{"match_count", rows->size()}});
  return std::move(*rows);
}

Result<std::string> BuildMatchWebSocketURL(std::string_view server_url, std::string_view match_id) {
  auto origin = parse_http_origin_url(server_url);
  if (!origin) return fail(origin.error());
  std::string_view id = trim_space(match_id);
  if (id.empty()) return failf("match ID is required");
  std::string scheme = origin->scheme == "https" ? "wss" : "ws";
  return fmt::format("{}://{}/ws/{}", scheme, origin->host, path_escape(id));
}

}  // namespace brelvox::client
