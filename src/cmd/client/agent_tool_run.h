#pragma once
// What agent-review and agent-generate do around their runner: logging set
// up first, a signal-cancelled context, the context cancelled before the
// logging is closed, and the error made safe to print (it may quote a
// server's or a model's text).

#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace brelvox::cmd {

// The error as printed: its text through the terminal-safe filter when that
// changes it, else the error itself.
Error terminalSafeCommandError(const Error& err);

Result<int> runAgentTool(const std::function<Status(const Context&)>& run);

}  // namespace brelvox::cmd
