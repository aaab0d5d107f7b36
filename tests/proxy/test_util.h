#pragma once
// Small helpers of the proxy tests: scratch directories, files and running
// real clients (curl, openssl) without a shell.

#include <string>
#include <string_view>
#include <vector>

#include "proxy/http_types.h"

namespace brelvox::proxy::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// The permission bits of path, or -1.
int FileMode(const std::string& path);

struct CommandResult {
  int exit_code = -1;   // 128+N when killed by signal N
  std::string output;   // standard output
  std::string errors;   // standard error
};
// Runs argv[0] from the search path with argv; stdin_data is written to its
// standard input. Killed after timeout_seconds.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& stdin_data = "",
                         int timeout_seconds = 60, const std::vector<std::string>& extra_env = {});

// Whether a program is on the search path.
bool HaveProgram(const std::string& name);

// What the agent would receive, with the body offsets at which it flushed.
class RecordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Status Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return {};
  }
  Task<Status> Flush() override {
    flushed.push_back(body.size());
    co_return Status{};
  }
  void Abort() override { aborted = true; }
  bool HeaderWritten() const override { return status != 0; }

  Headers header;
  int status = 0;
  std::string body;
  std::vector<std::size_t> flushed;
  bool aborted = false;
};

// A request as the proxy's server would hand it to a handler.
Request MakeRequest(std::string method, std::string target, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string remote = "127.0.0.1:50000");

}  // namespace brelvox::proxy::testing
