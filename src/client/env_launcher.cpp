#include "client/env_launcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/sys_error.h"
#include "agentmanifest/agent_config.h"
#include "agentmanifest/registry.h"
#include "base/context.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/text.h"
#include "client/cursor_stream_decoder.h"
#include "client/event_bridge_client.h"
#include "client/credentials.h"
#include "client/proxy_env_scripts.h"
#include "logging/logging.h"

namespace brelvox::client {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::For("client.env-wrapper");
  return logger;
}

constexpr std::string_view kEventURLVar = "BRELVOX_EVENT_URL";
constexpr std::string_view kEventTokenVar = "BRELVOX_EVENT_TOKEN";

void warn_line(const EnvLaunchStreams& io, std::string_view text) {
  (void)write_all(io.err, std::string(text) + "\n");
}

std::string var(const EnvVars& vars, std::string_view name) {
  auto it = vars.find(std::string(name));
  return it == vars.end() ? std::string() : it->second;
}

#if defined(_WIN32)
constexpr std::string_view kGOOS = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kGOOS = "darwin";
#else
constexpr std::string_view kGOOS = "linux";
#endif

std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extension(std::string_view path) {
  std::string base = base_name(path);
  auto dot = base.find_last_of('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

}  // namespace

EnvVars parseEnvExports(std::string_view text) {
  EnvVars vars;
  for (auto& [name, value] : readEnvScriptEntries(text)) vars[name] = value;
  return vars;
}

std::vector<std::string> envForWrappedCommand(const std::vector<std::string>& base, const EnvVars& vars) {
  std::set<std::string, std::less<>> replaced{std::string(kEventURLVar), std::string(kEventTokenVar)};
  for (const auto& [name, _] : vars) replaced.insert(name);
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> out;
  out.reserve(base.size() + vars.size());
  for (const auto& entry : base) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      out.push_back(entry);
      continue;
    }
    std::string_view name(entry.data(), eq);
    if (replaced.contains(name)) continue;
    // The C library's lookup takes a name's first entry: keep only that one.
    if (!seen.insert(std::string(name)).second) continue;
    out.push_back(entry);
  }
  for (const auto& [name, value] : vars) {
    if (name == kEventURLVar || name == kEventTokenVar) continue;
    out.push_back(name + "=" + value);
  }
  return out;
}

bool cursorStreamInvocation(const std::vector<std::string>& args) {
  bool print = false, stream = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--print" || a == "-p") print = true;
    if (a == "--output-format=stream-json") stream = true;
    if (a == "--output-format" && i + 1 < args.size() && args[i + 1] == "stream-json") stream = true;
  }
  return print && stream;
}

std::vector<std::string> originalCommandSuggestions(std::string_view name, std::string_view goos,
                                                    const CommandLookup& lookup) {
  const bool windows = goos == "windows";
  struct Candidate {
    std::string name;
    bool added;
  };
  std::vector<Candidate> candidates{{std::string(name), false}};
  std::string base = base_name(name);
  if (windows && base == name && base.find('.') == std::string::npos) {
    candidates.push_back({std::string(name) + ".exe", true});
    candidates.push_back({std::string(name) + ".cmd", true});
  }
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const auto& c : candidates) {
    auto path = lookup(c.name);
    if (!path) continue;
    if (c.added && !equal_fold_ascii(extension(*path), extension(c.name))) continue;
    std::string key = std::filesystem::path(*path).lexically_normal().string();
    if (windows) key = to_lower_ascii(key);
    if (!keys.insert(key).second) continue;
    out.push_back(*path);
  }
  return out;
}

Error missingManifestCommandError(std::string_view requested, std::string_view resolved, std::string_view agent_name,
                                  const agentmanifest::Manifest& manifest) {
  std::vector<std::string> lines;
  std::string first = fmt::format("command not found: {}", quote(resolved));
  if (requested != resolved) first += fmt::format(" (alias for {})", quote(requested));
  lines.push_back(std::move(first));
  lines.push_back(fmt::format("requested command: {}", quote(requested)));
  lines.push_back(fmt::format("resolved command: {}", quote(resolved)));
  lines.push_back(fmt::format("manifest source: {}", manifest.Source));
  if (manifest.Source == agentmanifest::SourceLocal) {
    std::string cfg = agentmanifest::AgentConfigPath();
    lines.push_back(fmt::format("manifest config: {}", quote(cfg)));
    lines.push_back(fmt::format("fix: edit {} and set agent {} field \"binary\" to an installed command or full path",
                                quote(cfg), quote(agent_name)));
  } else {
    lines.push_back(fmt::format("fix: install {} in PATH", quote(resolved)));
  }
  std::vector<std::string> suggestions;
  if (requested != resolved) {
    suggestions = originalCommandSuggestions(requested, kGOOS, [](std::string_view n) { return look_path(n); });
  }
  for (const auto& s : suggestions) lines.push_back(fmt::format("suggestion (not executed): {}", quote(s)));
  lines.push_back(fmt::format("retry: brelvox --env {}", quote(requested)));
  lines.push_back(fmt::format("verify: brelvox agent-check {}", quote(agent_name)));
  log().warn("[FIX:missing-agent-binary] command resolution failed",
             {{"requested", requested},
              {"resolved", resolved},
              {"source", manifest.Source},
              {"suggestions", static_cast<std::int64_t>(suggestions.size())}});
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\n";
    text += lines[i];
  }
  return Error(std::move(text));
}

Result<int> runEnvProcess(const std::vector<std::string>& args, const EnvVars& vars, const EnvLaunchStreams& io) {
  if (args.empty()) return fail(Error("command is required"));
  const std::string& requested = args.front();
  const std::vector<std::string> user_args(args.begin() + 1, args.end());

  auto registry = agentmanifest::Active();
  std::optional<agentmanifest::Manifest> manifest = registry->Resolve(requested);
  const bool known = manifest.has_value();
  const std::string agent_name = known ? manifest->Name : std::string();
  const std::string command = known ? manifest->BinaryName() : requested;

  auto path = look_path(command);
  if (!path) {
    if (known) return fail(missingManifestCommandError(requested, command, agent_name, *manifest));
    return failf("command not found: {}", requested);
  }

  std::vector<std::string> command_args;
  if (known) {
    auto launch = manifest->EnvLaunchArgs(vars);
    if (!launch) return fail(launch.error());
    log().debug("[FIX:proxy-env-launch] manifest launch arguments prepared",
                {{"agent", agent_name}, {"arg_count", static_cast<std::int64_t>(launch->size())}});
    command_args = std::move(*launch);
  }
  command_args.insert(command_args.end(), user_args.begin(), user_args.end());

  const std::string bridge_url = var(vars, kEventURLVar);
  const std::string bridge_token = var(vars, kEventTokenVar);
  const bool bridge = !bridge_url.empty() && !bridge_token.empty();

  if (known) {
    if (bridge) {
      if (auto st = SendAgentSelection(Context::background(), bridge_url, bridge_token, agent_name); st) {
        log().info("agent selection delivered", {{"agent", agent_name}});
      } else {
        warn_line(io, "warning: agent selection delivery failed; the agent process will continue");
        log().warn("agent selection delivery failed", {{"reason", "bridge_send"}});
      }
    } else {
      warn_line(io, "warning: agent selection bridge is unavailable; match metadata may be incomplete");
      log().warn("agent selection delivery failed", {{"reason", "bridge_unavailable"}});
    }
  }

  std::optional<CursorStreamDecoder> decoder;
  bool bridge_warned = false;
  const bool is_cursor = known && manifest->Format == agentmanifest::FormatCursor;
  if (is_cursor) {
    const bool stream_enabled = cursorStreamInvocation(user_args);
    if (!stream_enabled) {
      warn_line(io,
                "warning: Cursor events require: brelvox --env agent --print --output-format stream-json \"<prompt>\"");
      log().warn("cursor wrapper capture disabled", {{"reason", "missing_stream_flags"}});
    } else if (!bridge) {
      warn_line(io, "warning: Cursor event bridge is unavailable; start an brelvox session first");
      log().warn("cursor wrapper capture disabled", {{"reason", "bridge_unavailable"}});
    } else {
      // Posts use a context nobody cancels, so the events that Close flushes
      // after the agent has exited are delivered like the others.
      decoder.emplace([&, bridge_url, bridge_token](const proxy::AIEvent& ev) {
        if (auto st = SendCursorEvent(Context::background(), bridge_url, bridge_token, ev); !st) {
          log().warn("cursor wrapper event delivery failed", {{"reason", "bridge_send"}});
          if (!bridge_warned) {
            bridge_warned = true;
            warn_line(io, "warning: Cursor event delivery failed; the agent process will continue");
          }
        }
      });
      log().info("cursor wrapper started", {{"arg_count", static_cast<std::int64_t>(user_args.size())}});
    }
  }

  ProcessSpec opts;
  opts.argv.push_back(*path);
  opts.argv.insert(opts.argv.end(), command_args.begin(), command_args.end());
  opts.env = envForWrappedCommand(current_environ(), vars);
  // Our own standard streams are inherited as they are (even when closed).
  auto stream = [](int fd, int standard) { return fd == standard ? Stdio::inherit() : Stdio::from_fd(fd); };
  opts.in = stream(io.in, 0);
  opts.out = decoder ? Stdio::pipe() : stream(io.out, 1);
  opts.err = stream(io.err, 2);
  opts.foreground = true;

  auto proc = Process::start(Context::background(), std::move(opts));
  if (!proc) return fail(proc.error());

  std::optional<Error> copy_error;
  if (decoder) {
    // The tee: every chunk to our output first, then to the decoder.
    char buf[32 * 1024];
    const int fd = proc->stdout_fd();
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        copy_error = sys_error("read agent output", "", errno);
        break;
      }
      if (n == 0) break;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      if (auto st = write_all(io.out, chunk); !st) {
        copy_error = wrap(st.error(), "copy agent output");
        break;
      }
      decoder->Write(chunk);
    }
    // Nobody reads any more: let the agent see a closed pipe, not block.
    proc->close_stdout();
  }
  auto code = proc->wait();
  if (decoder) {
    decoder->Close();
    auto stats = decoder->Stats();
    log().info("cursor wrapper completed", {{"events", stats.EventsEmitted},
                                            {"malformed", stats.MalformedRecords},
                                            {"oversized", stats.OversizedRecords}});
  }
  if (!code) return fail(code.error());
  if (*code != 0) return *code;
  if (copy_error) return fail(*copy_error);
  return 0;
}

Result<int> runWithEnv(const std::vector<std::string>& args, const EnvLaunchStreams& io) {
  const std::string env_path = EnvFilePath();
  ScriptRead script = readOwnedEnvScript(env_path);
  if (script.kind == ScriptReadError::kRefused) {
    return failf("refusing to read env file {}", script.error);
  }
  if (!script.ok()) {
    std::string profile = Profile();
    std::string hint = profile.empty() ? std::string(" \u2014 start a session first")
                                       : fmt::format(" \u2014 start a session with --profile {} first", profile);
    return failf("env file not found at {}{}", env_path, hint);
  }
  EnvVars vars = parseEnvExports(script.data);
  if (args.empty()) {
    if (auto st = write_all(io.out, script.data); !st) return fail(wrap(st.error(), "write env file"));
    return 0;
  }
  return runEnvProcess(args, vars, io);
}

}  // namespace brelvox::client
