#include "eventparser/classifier_tables.h"

namespace brelvox::eventparser {
namespace {

ToolSummarySpec cut(std::string prefix, std::vector<std::string> keys, std::string fallback, std::size_t max) {
  return {std::move(prefix), std::move(keys), std::move(fallback), max, false};
}
ToolSummarySpec path(std::string prefix, std::vector<std::string> keys, std::string fallback) {
  return {std::move(prefix), std::move(keys), std::move(fallback), 0, true};
}

ToolSummarySpecs claude_rows() {
  return {
      {"Bash", cut("bash: ", {"command", "description"}, "bash", 60)},
      {"Read", path("read: ", {"file_path"}, "read")},
      {"Write", path("write: ", {"file_path"}, "write")},
      {"Edit", path("edit: ", {"file_path"}, "edit")},
      {"Glob", cut("glob: ", {"pattern"}, "glob", 50)},
      {"Grep", cut("grep: ", {"pattern"}, "grep", 50)},
      {"WebFetch", cut("fetch: ", {"url"}, "fetch", 50)},
      {"WebSearch", cut("search: ", {"query"}, "search", 50)},
  };
}

ToolSummarySpecs codex_rows() {
  return {
      {"exec_command", cut("exec: ", {"cmd", "command"}, "exec_command", 60)},
      {"shell", cut("exec: ", {"cmd", "command"}, "shell", 60)},
      {"read_file", path("read: ", {"path", "file_path"}, "read")},
      {"write_file", path("write: ", {"path", "file_path"}, "write")},
      {"list_directory", path("ls: ", {"path"}, "ls")},
  };
}

ToolSummarySpecs opencode_additions() {
  return {
      {"bash", cut("exec: ", {"command", "cmd"}, "bash", 60)},
      {"shell", cut("exec: ", {"command", "cmd"}, "shell", 60)},
      {"write_file", path("write: ", {"path", "file_path"}, "write_file")},
      {"edit_file", path("edit: ", {"path", "file_path"}, "edit_file")},
      {"glob", cut("glob: ", {"pattern"}, "glob", 50)},
      {"grep", cut("grep: ", {"pattern"}, "grep", 50)},
      {"fetch", cut("fetch: ", {"url"}, "fetch", 50)},
  };
}

ToolSummarySpecs antigravity_rows() {
  return {
      {"run_command", cut("run: ", {"CommandLine", "command"}, "run_command", 60)},
      {"read_file", path("read: ", {"path", "AbsolutePath"}, "read_file")},
      {"view_file", path("read: ", {"path", "AbsolutePath"}, "view_file")},
      {"write_to_file", path("write: ", {"TargetFile", "path"}, "write_to_file")},
      {"replace_file_content", path("write: ", {"TargetFile", "path"}, "replace_file_content")},
      {"multi_replace_file_content", path("write: ", {"TargetFile", "path"}, "multi_replace_file_content")},
  };
}

ToolSummarySpecs passthrough_additions() {
  return {
      {"exec_command", cut("exec: ", {"command", "cmd"}, "exec_command", 60)},
      {"shell", cut("exec: ", {"command", "cmd"}, "shell", 60)},
      {"bash", cut("exec: ", {"command", "cmd"}, "bash", 60)},
      {"write_file", path("write: ", {"path", "file_path"}, "write_file")},
  };
}

}  // namespace

Result<std::shared_ptr<const ClassifierTables>> buildClassifierTables() {
  auto t = std::make_shared<ClassifierTables>();
  BRELVOX_TRY(t->patterns.check());

  t->claudeToolSummarySpecs = claude_rows();
  t->codexToolSummarySpecs = codex_rows();
  const ToolSummarySpecs opencode = opencode_additions();
  t->openCodeToolSummarySpecs = mergeToolSummarySpecs({&t->codexToolSummarySpecs, &opencode});
  t->antigravityToolSummarySpecs = antigravity_rows();
  const ToolSummarySpecs passthrough = passthrough_additions();
  t->passthroughToolSummarySpecs = mergeToolSummarySpecs(
      {&t->claudeToolSummarySpecs, &t->openCodeToolSummarySpecs, &t->antigravityToolSummarySpecs, &passthrough});

  auto claude = newToolCatalog("claude", nullptr,
                               {"Bash", "Read", "Write", "Edit", "Glob", "Grep", "WebFetch", "WebSearch", "Task",
                                "NotebookEdit", "EnterPlanMode", "ExitPlanMode", "AskUserQuestion", "TaskCreate",
                                "TaskUpdate", "TaskList", "TaskGet", "TaskStop", "TaskOutput", "Skill"});
  if (!claude) return fail(claude.error());
  auto codex = newToolCatalog("codex", trimLowerToolName,
                              {"exec_command", "read_file", "write_file", "list_directory", "shell"});
  if (!codex) return fail(codex.error());
  auto opencode_catalog = newToolCatalog("opencode", trimLowerToolName,
                                         {"shell", "read_file", "write_file", "list_directory", "glob", "grep", "bash",
                                          "edit_file", "fetch"});
  if (!opencode_catalog) return fail(opencode_catalog.error());
  auto antigravity = newToolCatalog(
      "antigravity", trimToolName,
      {"run_command", "read_file", "write_to_file", "replace_file_content", "multi_replace_file_content",
       "grep_search", "list_dir", "view_file", "search_web", "read_url_content", "ask_permission", "ask_question",
       "define_subagent", "invoke_subagent", "manage_subagents", "send_message", "schedule", "manage_task"});
  if (!antigravity) return fail(antigravity.error());

  t->claudeToolCatalog = std::move(*claude);
  t->codexToolCatalog = std::move(*codex);
  t->openCodeToolCatalog = std::move(*opencode_catalog);
  t->antigravityToolCatalog = std::move(*antigravity);
  t->registeredToolCatalogs = {&t->claudeToolCatalog, &t->codexToolCatalog, &t->openCodeToolCatalog,
                               &t->antigravityToolCatalog};
  t->allBuiltinTools = deriveBuiltinUnion(t->registeredToolCatalogs);
  return std::shared_ptr<const ClassifierTables>(std::move(t));
}

const Result<std::shared_ptr<const ClassifierTables>>& classifierTables() {
  static const Result<std::shared_ptr<const ClassifierTables>> tables = buildClassifierTables();
  return tables;
}

}  // namespace brelvox::eventparser
