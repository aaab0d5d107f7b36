#pragma once
// Client of a running proxy's local event bridge: posts one AI event (the
// Cursor decoder's events, the launcher's agent announcement) as JSON with
// the bridge's bearer token.
//
// Only plain HTTP to a loopback host is accepted, so the token never leaves
// the machine; the call connects directly (no proxy from the environment) and
// is bounded to 2 seconds. There is no retry: the caller decides what a
// failure means.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "proxy/ai_event.h"

namespace brelvox::client {

// POST {"event_kind", "content", "metadata"?, "agent_type"?} to url; 204 is
// success, any other status "cursor event bridge returned status %d".
Status SendCursorEvent(const Context& ctx, std::string_view url, std::string_view token, const proxy::AIEvent& ev);

// An "agent_selected" event naming agent (as given), no content or metadata.
Status SendAgentSelection(const Context& ctx, std::string_view url, std::string_view token, std::string_view agent);

// "localhost" (any case, trimmed) or a literal IP in 127.0.0.0/8 or ::1.
bool cursorLoopbackHost(std::string_view host);

}  // namespace brelvox::client
