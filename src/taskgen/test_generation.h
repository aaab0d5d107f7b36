#pragma once
// Phase 2 for each task type: tests asked of one provider's model from the
// rendered task text. REST API and browser app tests are Go files checked
// with `go vet` (REST API tests get a second attempt with the first
// complaint); algorithmic tests are input and expected-output pairs.

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "taskgen/chat_client.h"

namespace brelvox::taskgen {

using TestFiles = std::map<std::string, std::string>;

Result<TestFiles> generateHTTPTests(const Context& ctx, const JSONClient& client, std::string_view taskMD);
Result<TestFiles> generateWebTests(const Context& ctx, const JSONClient& client, std::string_view taskMD);
// One file, "test_cases.json".
Result<TestFiles> generateStdioTests(const Context& ctx, const JSONClient& client, std::string_view taskMD);

}  // namespace brelvox::taskgen
