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
  if (!st) {
    const std::string text = st.error().text();
    const std::string shown = terminalSafeText(text, true);
    if (shown == text) return fail(st.error());
    return fail(Error(shown));
  }
  return 0;
}

}  // namespace brelvox::cmd
