// What the Go test check reads of model output, on arbitrary text: the cgo
// import scan ends on any input, and the complaint built from a tool's output
// keeps only whole lines of that output.

#include <string>

#include "fuzz/fuzz_support.h"
#include "taskgen/go_check.h"

using namespace brelvox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::setup(data, size);
  (void)taskgen::importsCgo(text);
  const std::string kept = taskgen::goDiagnosticsAbout(text, {"api_test.go", "sub/x_test.go"});
  std::string_view rest = kept;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    fuzz::require(nl != std::string_view::npos, "every kept line ends with a line feed");
    const std::string line = "\n" + std::string(rest.substr(0, nl + 1));
    fuzz::require(("\n" + std::string(text) + "\n").find(line) != std::string::npos, "a kept line is a line of the output");
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
