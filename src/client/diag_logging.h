#pragma once
// Logging set-up and the signal-cancelled context of the sub-commands
// (challenge commands, agent tools, self-update).

#include <functional>
#include <utility>

#include "base/context.h"

namespace brelvox::client {

// In development mode (DEV_MODE=true, any case) log records from Debug up are
// appended to ".brelvox.log" in the current directory; otherwise, or when the
// file cannot be opened, they are discarded without a word. Records pass
// through a log forwarder that never gets a sender, so nothing reaches a
// server. Call at the start of the command and call the returned clean-up
// (which closes the file) on every exit.
std::function<void()> setupAgentDiagLogging();

// A context cancelled by the cancel function or by an interrupt or terminate
// signal. The signal subscription, owned by the returned context and cancel
// function, ends when the context ends; call cancel when done.
std::pair<Context, CancelFunc> agentDiagContext();

}  // namespace brelvox::client
