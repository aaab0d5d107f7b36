#include "ui/clipboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace brelvox::ui {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The program in an absolute directory of PATH; relative entries (and the
// empty entry, which means the current directory) are never searched.
std::optional<std::string> find_program(const std::string& path_list, std::string_view name) {
  std::size_t start = 0;
  while (start <= path_list.size()) {
    auto colon = path_list.find(':', start);
    std::string dir = path_list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? path_list.size() + 1 : colon + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

struct Tool {
  std::string_view name;
  std::vector<std::string> args;
};

std::vector<Tool> candidates(const ClipboardEnv& env) {
  std::vector<Tool> out;
#ifdef __APPLE__
  (void)env;
  out.push_back({"pbcopy", {}});
#else
  if (!env.wayland_display.empty()) out.push_back({"wl-copy", {}});
  if (!env.display.empty()) {
    out.push_back({"xclip", {"-selection", "clipboard"}});
    out.push_back({"xsel", {"--clipboard", "--input"}});
  }
#endif
  return out;
}

Status run_tool(const std::string& program, const Tool& tool, std::string_view text,
                std::chrono::milliseconds limit) {
  auto [ctx, cancel] = with_timeout(Context::background(), limit);
  ProcessSpec opts;
  opts.argv.push_back(program);
  for (const auto& a : tool.args) opts.argv.push_back(a);
  opts.in = Stdio::pipe();
  // Output discarded: the X11 tools leave a helper behind that serves the
  // selection and would hold a pipe open.
  opts.out = Stdio::null();
  opts.err = Stdio::null();
  opts.kill_grace = std::chrono::milliseconds(200);
  auto proc = Process::start(ctx, std::move(opts));
  if (!proc) {
    cancel();
    return fail(wrap(proc.error(), "clipboard: {}", tool.name));
  }
  // A program that stops reading is ended by the time limit, which also ends
  // this write.
  auto written = brelvox::write_all(proc->stdin_fd(), text);
  proc->close_stdin();
  auto code = proc->wait();
  cancel();
  if (!code) {
    if (is(code.error(), kDeadlineExceeded)) return failf("clipboard: {} did not finish in {} ms", tool.name, limit.count());
    return fail(wrap(code.error(), "clipboard: {}", tool.name));
  }
  if (*code != 0) return failf("clipboard: {} exited with status {}", tool.name, *code);
  if (!written) return fail(wrap(written.error(), "clipboard: {}: write", tool.name));
  return {};
}

}  // namespace

ClipboardEnv ClipboardEnv::current() {
  return {env_or_empty("PATH"), env_or_empty("WAYLAND_DISPLAY"), env_or_empty("DISPLAY")};
}

Status write_clipboard(std::string_view text) { return write_clipboard(text, ClipboardEnv::current()); }

Status write_clipboard(std::string_view text, const ClipboardEnv& env, std::chrono::milliseconds limit) {
  std::optional<Error> last;
  for (const auto& tool : candidates(env)) {
    auto program = find_program(env.path, tool.name);
    if (!program) continue;
    auto st = run_tool(*program, tool, text, limit);
    if (st) return st;
    last = st.error();
  }
  if (last) return fail(*last);
  return fail(Error(kNoClipboard));
}

}  // namespace brelvox::ui
