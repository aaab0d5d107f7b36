#include "client/ws_ticket.h"

#include "base/http_client.h"
#include "base/json.h"
#include "client/ws_proxy_env.h"

namespace brelvox::client {

namespace {
constexpr std::size_t kMaxTicketAnswerBytes = 64u << 10;
}  // namespace

Result<std::string> FetchWSTicketContext(const Context& ctx, std::string_view server_base_url, std::string_view token,
                                         std::chrono::milliseconds limit) {
  auto [limited, release] = with_timeout(ctx, limit);
  struct Release {
    CancelFunc& fn;
    ~Release() { fn(); }
  } release_on_exit{release};

  HttpRequest req;
  req.method = "POST";
  req.url = std::string(server_base_url) + "/api/auth/ws-ticket";
  req.headers = {{"Authorization", "Bearer " + std::string(token)}};
  req.max_response_bytes = kMaxTicketAnswerBytes;
  if (auto st = use_env_proxy(req); !st) return fail(wrap(st.error(), "ws-ticket request"));
  auto resp = http_do(limited, req);
  if (!resp) return fail(wrap(resp.error(), "ws-ticket request"));
  if (resp->status != 200) return failf("ws-ticket failed (HTTP {})", resp->status);

  auto v = json::parse(resp->body, kMaxTicketAnswerBytes);
  if (!v) return fail(wrap(v.error(), "decode ws-ticket response"));
  auto r = json::ObjectReader::open(*v);
  if (!r) return fail(wrap(r.error(), "decode ws-ticket response"));
  std::string ticket;
  if (auto st = r->get("ticket", ticket); !st) return fail(wrap(st.error(), "decode ws-ticket response"));
  return ticket;
}

Result<std::string> FetchWSTicket(std::string_view server_base_url, std::string_view token) {
  return FetchWSTicketContext(Context::background(), server_base_url, token);
}

}  // namespace brelvox::client
