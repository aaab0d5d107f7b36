#pragma once
// Phase 1 for each task type: the task asked of one provider's model, the
// answer decoded and checked, and the task built from it (TASK.md, seed
// files, the wave and living manifests of the request's modes, metadata).
// Every failure of the exchange is a provider error of a class, so that the
// pipeline's fallback moves on to the next provider.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "taskgen/chat_client.h"
#include "taskgen/task_spec.h"

namespace brelvox::taskgen {

// The request's options are already normalised (see generator.h).
Result<TaskSpec> generateHTTPTask(const Context& ctx, const JSONClient& client, const GenerateOpts& opts);
Result<TaskSpec> generateWebTask(const Context& ctx, const JSONClient& client, const GenerateOpts& opts);
Result<TaskSpec> generateStdioTask(const Context& ctx, const JSONClient& client, const GenerateOpts& opts);

// The development task of type "test": no model, never fails.
TaskSpec GenerateTestStub(const GenerateOpts& opts);

// Whether a seed file name from a model may be written next to the task:
// a clean relative name that is not the task text, the metadata, one of the
// timed manifests (WAVES.json, LIVING.json, SCENARIO.json) or under tests/,
// in any case. Gives the cleaned name.
Result<std::string> seedFileName(std::string_view name);

}  // namespace brelvox::taskgen
