#pragma once
// One-time WebSocket tickets: the bearer token exchanged for a ticket that
// goes into the WebSocket URL, so the token itself never travels in a URL.

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace brelvox::client {

inline constexpr std::chrono::milliseconds kWSTicketRequestTimeout{5000};

// POST <base>/api/auth/ws-ticket with the bearer token, bounded by `limit`
// (and ctx). The ticket may be empty: callers then connect with the token.
Result<std::string> FetchWSTicketContext(const Context& ctx, std::string_view server_base_url, std::string_view token,
                                         std::chrono::milliseconds limit = kWSTicketRequestTimeout);
// The same with a context that is never cancelled.
Result<std::string> FetchWSTicket(std::string_view server_base_url, std::string_view token);

}  // namespace brelvox::client
