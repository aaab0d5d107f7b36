#include "client/bell.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/sys_error.h"
#include "base/text.h"
#include "logging/logging.h"

namespace brelvox::client {
namespace {

constexpr char kBel = '\a';

const logging::Logger& log() {
  static const logging::Logger logger = logging::For("orchestrator");
  return logger;
}

Status write_stderr() {
#ifdef _WIN32
  if (::_write(2, &kBel, 1) != 1) return failf("write stderr: {}", errno_text(errno));
#else
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, &kBel, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return failf("write /dev/stderr: {}", n < 0 ? errno_text(errno) : "short write");
#endif
  return {};
}

}  // namespace

bool BellEnabledFromEnvValue(std::string_view value) {
  std::string v = to_lower_ascii(trim_space(value));
  return !(v == "0" || v == "no" || v == "off" || v == "false" || v == "disabled");
}

bool BellEnabled(bool no_bell_flag) {
  if (no_bell_flag) return false;
  const char* v = std::getenv("BRELVOX_BELL");
  return BellEnabledFromEnvValue(v ? v : "");
}

Status writeBell() {
#ifdef _WIN32
  // The console device exists only on Windows; elsewhere a file of that name
  // in the working directory would be written instead.
  int fd = ::_open("CONOUT$", _O_WRONLY);
  if (fd >= 0) {
    int n = ::_write(fd, &kBel, 1);
    int err = errno;
    ::_close(fd);
    if (n != 1) return failf("write CONOUT$: {}", errno_text(err));
    return {};
  }
#endif
  return write_stderr();
}

void ringBell(bool muted, std::string_view reason) {
  if (muted) {
    log().debug("bell muted", {{"reason", reason}});
    return;
  }
  if (auto st = writeBell(); !st) {
    log().debug("failed to ring terminal bell", {{"reason", reason}, {"error", st.error()}});
    return;
  }
  log().debug("terminal bell emitted", {{"reason", reason}});
}

}  // namespace brelvox::client
