#pragma once
// The Markdown of "TASK.md": the statement a participant reads, rendered from
// a decoded task answer and the request's allowed languages. Texts from the
// answer go in as they are (no trimming, no Markdown escaping); parts of the
// answer that do not read as the expected shape are left out.

#include <string>
#include <vector>

#include "taskgen/task_answers.h"

namespace brelvox::taskgen {

std::string renderTaskMD(const taskSpecJSON& answer, const std::vector<std::string>& languages);
std::string renderStdioTaskMD(const stdioSpecJSON& answer, const std::vector<std::string>& languages);
std::string renderWebTaskMD(const webSpecJSON& answer, const std::vector<std::string>& languages);

}  // namespace brelvox::taskgen
