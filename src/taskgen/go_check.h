#pragma once
// The check of model-written Go test files: written into a fresh temporary
// module and put through `go vet`. The files are model output, so they are
// hostile input:
//   - the tool runs without network, cgo or foreign toolchains
//     (GOTOOLCHAIN=local, GOPROXY=off, GOWORK=off, GOFLAGS=-mod=mod,
//     CGO_ENABLED=0), without the provider keys or any other AI_* variable in
//     its environment, and only as an absolute path found through absolute
//     PATH entries, so no C compiler or assembler ever runs on the files;
//   - files that could reach past the Go compiler are refused before any tool
//     runs: a name that climbs out of the directory, any path component named
//     go.mod, go.sum or go.work, a C, assembly or object file, and any file
//     with `import "C"`;
//   - the complaint quotes only the tool's diagnostics about the answer's own
//     files, so nothing else the tool printed (another file it read, its own
//     set-up) goes back to the model.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brelvox::taskgen {

// The most of `go vet`'s output kept as the complaint.
inline constexpr std::size_t kGoComplaintBytes = 500;

// The complaint, empty when the files pass. They pass unchecked only when the
// check's own environment fails: no `go` tool, no temporary directory, or a
// `go mod init` that fails in the still empty directory. Everything that goes
// wrong once the answer's files are in (a file that cannot be written, a
// failing module set-up, a failing vet) is the answer's fault and gives a
// complaint. A check cut short by the Context gives the Context's error.
Result<std::string> validateGoTests(const Context& ctx, const std::map<std::string, std::string>& files);

// Whether Go source text imports the pseudo-package "C" (cgo), however the
// declaration is spelled: grouped or not, named, with comments between the
// tokens, the path as a raw string or with escapes.
bool importsCgo(std::string_view source);

// The lines of go tool output that are diagnostics about one of `names`
// ("name:line:..." with an optional "./" or "vet: " before it), with the
// indented lines that continue them.
std::string goDiagnosticsAbout(std::string_view output, const std::vector<std::string>& names);

}  // namespace brelvox::taskgen
