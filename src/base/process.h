#pragma once
// Child processes: an argument vector (never a shell), a whole environment
// list, a working directory and standard streams chosen one by one, bound to a
// Context.
//
// The child starts with an empty signal mask and default signal actions, in a
// process group of its own (unless `foreground`), with no descriptors of ours
// but the three it is given. When the Context ends while it runs, the group
// gets SIGTERM and, once the leader has exited or the grace period has passed,
// SIGKILL, so helpers it started go too. A foreground child stays in our
// group (a terminal keeps working for it) and only it is signalled.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file_write.h"  // write_all, for a child's standard input

namespace brelvox {

// How one standard stream of the child is set up. The default is /dev/null.
struct Stdio {
  enum class Kind { Null, Inherit, Pipe, File, Fd, Stdout };
  Kind kind = Kind::Null;
  std::string path{};   // File: opened for reading (stdin) or writing (created 0644)
  bool append = false;  // File, output streams: append instead of truncating
  int fd = -1;          // Fd: duplicated into the child; the caller keeps it

  static Stdio null() { return {}; }
  static Stdio inherit() { return {.kind = Kind::Inherit}; }
  // The other end is returned to the caller through Process::stdin_fd() etc.
  static Stdio pipe() { return {.kind = Kind::Pipe}; }
  static Stdio file(std::string path, bool append = false) {
    return {.kind = Kind::File, .path = std::move(path), .append = append};
  }
  static Stdio from_fd(int fd) { return {.kind = Kind::Fd, .fd = fd}; }
  // For stderr only: the same destination as stdout (one pipe for both).
  static Stdio to_stdout() { return {.kind = Kind::Stdout}; }
};

struct ProcessSpec {
  // argv[0] is the program: a path when it has a slash, else looked up on our PATH.
  std::vector<std::string> argv{};
  // The child's whole environment ("NAME=value" entries); nullopt: ours. When a
  // name appears more than once the last entry wins.
  std::optional<std::vector<std::string>> env{};
  std::string dir{};  // working directory; "" keeps ours
  Stdio in{}, out{}, err{};
  // Stay in our process group (for programs that use our terminal).
  bool foreground = false;
  // Between SIGTERM and SIGKILL when the Context ends.
  std::chrono::milliseconds kill_grace{2000};
};

class Process {
 public:
  // Fails when the Context has already ended, the program is not found, or
  // the spawn fails ("fork/exec /path: no such file or directory").
  static Result<Process> start(const Context& ctx, ProcessSpec opts);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child never waited for is killed (SIGKILL, its group too) and reaped.
  ~Process();

  int pid() const;
  // Our end of each stream set up as a pipe, else -1. Owned by the Process.
  int stdin_fd() const;
  int stdout_fd() const;
  int stderr_fd() const;
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Waits for the child: its exit code, or 128 + N when signal N ended it.
  // When the Context ended and the child had to be signalled, the Context's
  // error instead. Later calls return the same result.
  Result<int> wait();

  struct State;

 private:
  explicit Process(std::unique_ptr<State> s);
  void destroy();
  std::unique_ptr<State> s_;
};

struct ProcessOutput {
  int exit_code = 0;
  std::string out;
  std::string err;  // empty when stderr went to stdout
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs the child to its end, feeding it stdin_data and collecting stdout and
// stderr (stderr too unless opts.err is Stdio::to_stdout()), each kept up to
// max_output bytes; the rest is read and dropped. A non-zero exit code is not
// an error here.
Result<ProcessOutput> run_capture(const Context& ctx, ProcessSpec opts, std::string stdin_data = {},
                                  std::size_t max_output = 1u << 20);

// The program a name without a slash runs: the first executable regular file
// of that name in the directories of our PATH. A name with a slash is checked
// and returned as it is. Relative PATH entries are refused, not searched.
Result<std::string> look_path(std::string_view name);

// Our environment as a list of "NAME=value" entries.
std::vector<std::string> current_environ();
// Sets name in an environment list: replaces its first entry in place, drops
// later ones, appends when absent.
void env_set(std::vector<std::string>& env, std::string_view name, std::string_view value);
void env_unset(std::vector<std::string>& env, std::string_view name);
std::optional<std::string> env_get(const std::vector<std::string>& env, std::string_view name);

}  // namespace brelvox
