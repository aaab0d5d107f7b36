// A model's task and test answers on arbitrary text, read as each kind of
// answer; an answer that reads is rendered as the files a preview writes.
// The rendered manifests must be JSON our own strict reader takes back.

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "taskgen/manifests.h"
#include "taskgen/task_answers.h"
#include "taskgen/task_text.h"

using namespace brelvox;
using namespace brelvox::taskgen;

namespace {

const std::vector<std::string> kLanguages{"go", "python"};

void require_json(const Result<std::string>& rendered) {
  if (!rendered) return;
  fuzz::require(json::parse(*rendered).has_value(), "a rendered manifest is JSON");
}

void render_stage(std::string_view title, std::string_view text, std::string_view type,
                  const std::optional<waveStageJSON>& stage, const std::optional<livingManifestJSON>& living) {
  require_json(renderGeneratedWaveStageJSON(title, text, type, stage ? &*stage : nullptr));
  require_json(renderGeneratedLivingManifestJSON(title, living ? &*living : nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::setup(data, size);
  if (auto task = decodeTaskSpecJSON(text)) {
    const std::string md = renderTaskMD(*task, kLanguages);
    render_stage(task->Title, md, "http", task->WaveSchedule, task->LivingManifest);
  }
  if (auto task = decodeWebSpecJSON(text)) {
    const std::string md = renderWebTaskMD(*task, kLanguages);
    render_stage(task->Title, md, "web", task->WaveSchedule, task->LivingManifest);
  }
  if (auto task = decodeStdioSpecJSON(text)) {
    const std::string md = renderStdioTaskMD(*task, kLanguages);
    render_stage(task->Title, md, "stdio", task->WaveSchedule, task->LivingManifest);
  }
  (void)decodeTestGenJSON(text);
  (void)decodeStdioTestGenJSON(text);
  return 0;
}
