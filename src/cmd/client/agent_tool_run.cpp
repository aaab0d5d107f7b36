#include "cmd/client/agent_tool_run.h"

#include "base/terminal_safe.h"
#include "client/diag_logging.h"

namespace brelvox::cmd {

Result<int> runAgentTool(const std::function<Status(const Context&)>& run) {
  auto closeLog = client::setupAgentDiagLogging();
  Status st;
  {
    auto [ctx, cancel] = client::agentDiagContext();
    st = run(ctx);
    cancel();
  }
  closeLog();
  if (!st) return fail(terminalSafeCommandError(st.error()));
  return 0;
}

Error terminalSafeCommandError(const Error& err) {
  const std::string text = err.text();
  const std::string shown = terminalSafeText(text, true);
  if (shown == text) return err;
  return Error(shown);
}

}  // namespace brelvox::cmd
