#include "cmd/client/self_update_command.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/quote.h"
#include "client/credentials.h"
#include "client/diag_logging.h"

namespace brelvox::cmd {

SelfUpdateRunner defaultSelfUpdateRunner() {
  return [](const Context& ctx, const std::string& server, std::function<void(std::string_view)> progress,
            std::chrono::nanoseconds timeout) -> Result<client::SelfUpdateResult> {
    auto resolved = client::ResolveSelfUpdateServerURL(server, []() -> std::optional<std::string> {
      auto creds = client::LoadCredentials();
      if (!creds) return std::nullopt;
      return creds->server_url;
    });
    if (!resolved) return fail(resolved.error());
    client::SelfUpdateOptions opts;
    opts.server_url = resolved->url;
    opts.timeout = timeout;
    opts.progress = std::move(progress);
    return client::SelfUpdate(ctx, std::move(opts));
  };
}

CLI::App* newSelfUpdateCmdWithRunner(CLI::App& parent, CommandActions& actions, SelfUpdateRunner runner) {
  auto* cmd = parent.add_subcommand("self-update", "Update brelvox from the configured server");
  struct Flags {
    std::string server;
    std::string profile;
    std::string timeout = "5m0s";
  };
  auto flags = std::make_shared<Flags>();
  cmd->add_option("--server", flags->server, "master server HTTP base URL (env: SERVER_URL)");
  cmd->add_option("--profile", flags->profile, "profile whose saved server URL should be used (env: BRELVOX_PROFILE)");
  cmd->add_option("--timeout", flags->timeout, "maximum time allowed for downloading the update")
      ->default_str("5m0s");
  actions.set(cmd, [flags, runner = std::move(runner)]() -> Result<int> {
    auto timeout = parse_duration(flags->timeout);
    if (!timeout) {
      return failf("invalid argument {} for \"--timeout\" flag: {}", quote(flags->timeout), timeout.error().text());
    }
    if (!flags->profile.empty()) client::SetProfile(flags->profile);
    auto cleanup = client::setupAgentDiagLogging();
    struct Cleanup {
      std::function<void()> f;
      ~Cleanup() {
        if (f) f();
      }
    } on_exit{cleanup};
    auto progress = [](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), stdout);
      std::fflush(stdout);
    };
    // Nothing cancels the update but its own time-out.
    auto result = runner(Context::background(), flags->server, progress, *timeout);
    if (!result) return fail(result.error());
    std::string text = fmt::format("Updated brelvox using {} ({} bytes) at {}.\nRestart brelvox to run the new version.\n",
                                   result->filename, result->bytes, result->executable_path);
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) return failf("write: output error");
    return 0;
  });
  return cmd;
}

}  // namespace brelvox::cmd
