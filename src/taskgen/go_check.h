#pragma once
// The check of model-written Go test files: written into a fresh temporary
// module and put through `go vet`. The tool runs on model output, so it runs
// without network or foreign toolchains (GOTOOLCHAIN=local, GOPROXY=off,
// GOWORK=off, GOFLAGS=-mod=mod), without the provider keys or any other AI_*
// variable in its environment, and only as an absolute path found through
// absolute PATH entries. A non-standard import then fails `go vet`, and its
// complaint goes back to the model like any other.

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace brelvox::taskgen {

// The most of `go vet`'s output kept as the complaint.
inline constexpr std::size_t kGoComplaintBytes = 500;

// The complaint, empty when the files pass. They pass unchecked when the
// check's own environment fails (no `go` tool, no temporary directory, a
// file that cannot be written, `go mod init` failing); a file name that
// climbs out of the directory is not written. Files that would replace the
// module (go.mod, go.sum, go.work, in any directory) are refused with a
// complaint. A check cut short by the Context gives the Context's error.
Result<std::string> validateGoTests(const Context& ctx, const std::map<std::string, std::string>& files);

}  // namespace brelvox::taskgen
