#pragma once
// The one wording of a failed system call: "<op> <path>: <reason>", the
// reason in lower case as the system's own tools and Go print it
// ("open /x: no such file or directory").

#include <string>
#include <string_view>

#include "base/error.h"

namespace brelvox {

// The errno value behind an error made by sys_error, for callers that decide
// by it (as<SysErrno>(err)).
struct SysErrno {
  int code = 0;
};

// strerror(err) with its first letter in lower case.
std::string errno_text(int err);

// "<op> <path>: <reason>", or "<op>: <reason>" without a path; carries SysErrno.
Error sys_error(std::string_view op, std::string_view path, int err);

}  // namespace brelvox
