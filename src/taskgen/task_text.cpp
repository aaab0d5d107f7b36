#include "taskgen/task_text.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "base/json_indent.h"
#include "taskgen/answer_reader.h"

namespace brelvox::taskgen {
namespace {

constexpr std::string_view kRuntimeBlock =
    "## Runtime Compatibility (Evaluation Server)\n"
    "\n"
    "The evaluation server has the following runtimes installed. Your code and its dependencies "
    "**must be compatible** with these versions; newer language features or dependencies that need a higher "
    "version will crash at startup.\n"
    "\n"
    "| Runtime | Version |\n"
    "|---------|---------|\n"
    "| **Go** | 1.24 (`GOTOOLCHAIN=local`) |\n"
    "| **Node.js** | 20 LTS |\n"
    "| **Python** | 3.12 |\n"
    "\n"
    "- For Go: `go.mod` must specify `go 1.24` or lower. Dependencies must support Go <= 1.24.\n"
    "- For Node.js: do not use Node 22+ APIs. If using `package.json`, ensure `engines` allows Node 20.\n"
    "- For Python: do not use Python 3.13+ features.\n"
    "\n";

std::string sourceNotice(std::string_view examples) {
  return fmt::format(
      "> **CRITICAL:** All source files MUST be placed in the `src/` directory. The entry point must be at `src/` "
      "({}). Do NOT place files in the project root or any other directory.\n\n",
      examples);
}

void header(std::string& out, std::string_view title, std::string_view description, std::string_view difficulty,
            std::int64_t minutes, bool restAPI) {
  out += fmt::format("# {}\n\n", title);
  out += fmt::format("{}\n\n", description);
  out += fmt::format("**Difficulty:** {}  \n", difficulty);
  out += fmt::format("**Estimated Time:** {} minutes  \n", minutes);
  if (restAPI) out += "\n";
}

void languagesLine(std::string& out, const std::vector<std::string>& languages) {
  if (languages.empty()) return;
  out += fmt::format("**Allowed languages for this task:** {}\n\n", fmt::join(languages, ", "));
}

void bullets(std::string& out, const std::vector<std::string>& items) {
  for (const auto& item : items) out += fmt::format("- {}\n", item);
  out += "\n";
}

void seedSection(std::string& out, const std::vector<seedFile>& files) {
  for (const auto& f : files) out += fmt::format("- `{}`: {}\n", f.Filename, f.Description);
  out += "\n";
}

// A raw member read as a list of texts; none when it does not read as one.
std::optional<std::vector<std::string>> textList(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string doc = R"({"v":)" + *raw + "}";
  auto o = AnswerObject::open(doc);
  if (!o) return std::nullopt;
  std::vector<std::string> list;
  if (!o->get("v", list)) return std::nullopt;
  return list;
}

struct modelField {
  std::string Name, Type, Description;
  std::optional<bool> Required;
};
struct dataModel {
  std::string Name;
  std::vector<modelField> Fields;
};
struct endpoint {
  std::string Method, Path, Description;
  std::optional<std::string> RequestBody, ResponseBody;
  std::map<std::string, std::string> StatusCodes;
  std::vector<std::string> BusinessRules;
};

Result<modelField> readField(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  modelField f;
  BRELVOX_TRY(o->get("name", f.Name));
  BRELVOX_TRY(o->get("type", f.Type));
  BRELVOX_TRY(o->get("description", f.Description));
  BRELVOX_TRY(o->get("required", f.Required));
  return f;
}

Result<dataModel> readModel(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  dataModel m;
  BRELVOX_TRY(o->get("name", m.Name));
  BRELVOX_TRY(o->getList("fields", m.Fields, readField));
  return m;
}

Result<endpoint> readEndpoint(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  endpoint e;
  BRELVOX_TRY(o->get("method", e.Method));
  BRELVOX_TRY(o->get("path", e.Path));
  BRELVOX_TRY(o->get("description", e.Description));
  BRELVOX_TRY(o->getRaw("request_body", e.RequestBody));
  BRELVOX_TRY(o->getRaw("response_body", e.ResponseBody));
  BRELVOX_TRY(o->get("status_codes", e.StatusCodes));
  BRELVOX_TRY(o->get("business_rules", e.BusinessRules));
  return e;
}

// A raw member read as a list of records; none when it does not read as one.
template <class T, class Fn>
std::optional<std::vector<T>> recordList(const std::optional<std::string>& raw, Fn read) {
  if (!raw) return std::nullopt;
  std::string doc = R"({"v":)" + *raw + "}";
  auto o = AnswerObject::open(doc);
  if (!o) return std::nullopt;
  std::vector<T> list;
  if (!o->getList("v", list, read)) return std::nullopt;
  return list;
}

void jsonBody(std::string& out, std::string_view label, const std::optional<std::string>& raw) {
  if (!raw || *raw == "null" || *raw == "{}") return;
  out += fmt::format("**{}:**\n```json\n", label);
  out += json::indent_source(*raw);
  out += "\n```\n\n";
}

// The closing fence must start a line of its own, or it would join the
// example's last line and leave the rest of the text inside the block.
void fenced(std::string& out, std::string_view text) {
  out += text;
  if (!text.empty() && text.back() != '\n') out += '\n';
}

}  // namespace

std::string renderTaskMD(const taskSpecJSON& answer, const std::vector<std::string>& languages) {
  std::string out;
  header(out, answer.Title, answer.Description, answer.Difficulty, answer.EstimatedMinutes, true);
  out +=
      "## Requirements\n\n"
      "- Build a standalone REST API server\n"
      "- Use **in-memory storage** (no external databases)\n"
      "- Server port must be configurable via the `PORT` environment variable (default: `8080`)\n"
      "- All endpoints must accept and return **JSON**\n"
      "- Use proper HTTP status codes\n\n";
  out +=
      "## Entry Points\n\n"
      "Your solution must use the correct entry point for automatic evaluation:\n\n"
      "| Language | Entry Point | How it runs |\n"
      "|----------|-------------|-------------|\n"
      "| Go | `main.go` + `go.mod` | `go run .` |\n"
      "| Node.js | `package.json` with `start` script | `npm start` |\n"
      "| Python | `main.py` | `python3 main.py` |\n"
      "| PHP | `index.php` | `php -S 0.0.0.0:PORT -t .` |\n"
      "\n";
  languagesLine(out, languages);
  out += kRuntimeBlock;
  out += sourceNotice("e.g. `main.go`, `index.php`");

  out += "## Data Models\n\n";
  if (auto models = recordList<dataModel>(answer.DataModels, readModel)) {
    for (const auto& m : *models) {
      out += fmt::format("### {}\n\n", m.Name);
      out += "| Field | Type | Required | Description |\n";
      out += "|-------|------|----------|-------------|\n";
      for (const auto& f : m.Fields) {
        out += fmt::format("| `{}` | `{}` | {} | {} |\n", f.Name, f.Type, f.Required.value_or(false) ? "Yes" : "No",
                           f.Description);
      }
      out += "\n";
    }
  }

  out += "## API Endpoints\n\n";
  if (auto endpoints = recordList<endpoint>(answer.Endpoints, readEndpoint)) {
    int n = 0;
    for (const auto& e : *endpoints) {
      out += fmt::format("### {}. `{} {}`\n\n", ++n, e.Method, e.Path);
      out += fmt::format("{}\n\n", e.Description);
      jsonBody(out, "Request Body", e.RequestBody);
      jsonBody(out, "Response Body", e.ResponseBody);
      if (!e.StatusCodes.empty()) {
        out += "**Status Codes:**\n";
        for (const auto& [code, meaning] : e.StatusCodes) out += fmt::format("- `{}`: {}\n", code, meaning);
        out += "\n";
      }
      if (!e.BusinessRules.empty()) {
        out += "**Business Rules:**\n";
        bullets(out, e.BusinessRules);
      }
    }
  }

  if (auto rules = textList(answer.BusinessRules); rules && !rules->empty()) {
    out += "## Business Rules\n\n";
    bullets(out, *rules);
  }
  if (auto constraints = textList(answer.Constraints); constraints && !constraints->empty()) {
    out += "## Constraints\n\n";
    bullets(out, *constraints);
  }
  if (!answer.SeedData.empty()) {
    out += "## Seed Data\n\n";
    out += "The following data files are provided and should be loaded on server startup:\n\n";
    seedSection(out, answer.SeedData);
  }
  return out;
}

std::string renderStdioTaskMD(const stdioSpecJSON& answer, const std::vector<std::string>& languages) {
  std::string out;
  header(out, answer.Title, answer.Description, answer.Difficulty, answer.EstimatedMinutes, false);
  out += "**Type:** Algorithmic (stdin/stdout)  \n\n";
  out +=
      "## Requirements\n\n"
      "- Read input from **stdin**\n"
      "- Write output to **stdout**\n"
      "- Must handle all test cases within time limits\n\n";
  out +=
      "## Entry Points\n\n"
      "Your solution must use the correct entry point:\n\n"
      "| Language | Entry Point | How it runs |\n"
      "|----------|-------------|-------------|\n"
      "| Go | `main.go` + `go.mod` | compiled binary |\n"
      "| Node.js | `index.js` or `main.js` | `node index.js` |\n"
      "| Python | `main.py` | `python3 main.py` |\n"
      "| PHP | `main.php` | `php main.php` |\n"
      "\n";
  languagesLine(out, languages);
  out += kRuntimeBlock;
  out += sourceNotice("e.g. `main.go`, `main.php`");
  out += fmt::format("## Input Format\n\n{}\n\n", answer.InputFormat);
  out += fmt::format("## Output Format\n\n{}\n\n", answer.OutputFormat);
  if (!answer.Constraints.empty()) out += fmt::format("## Constraints\n\n{}\n\n", answer.Constraints);
  if (!answer.Examples.empty()) {
    out += "## Examples\n\n";
    int n = 0;
    for (const auto& ex : answer.Examples) {
      out += fmt::format("### Example {}\n\n", ++n);
      out += "**Input:**\n```\n";
      fenced(out, ex.Input);
      out += "```\n\n";
      out += "**Output:**\n```\n";
      fenced(out, ex.Output);
      out += "```\n\n";
      if (!ex.Explanation.empty()) out += fmt::format("**Explanation:** {}\n\n", ex.Explanation);
    }
  }
  return out;
}

std::string renderWebTaskMD(const webSpecJSON& answer, const std::vector<std::string>& languages) {
  std::string out;
  header(out, answer.Title, answer.Description, answer.Difficulty, answer.EstimatedMinutes, false);
  if (!answer.AppType.empty()) out += fmt::format("**App Type:** {}  \n", answer.AppType);
  out += "**Type:** Browser web app  \n\n";
  out +=
      "## Deliverable\n\n"
      "- Build a browser app under `src/`.\n"
      "- Static HTML/CSS/JS is allowed and should provide `src/index.html`.\n"
      "- If you use a server or build step, it must run from `src/` and bind to the `PORT` environment variable.\n"
      "- Do not use external network calls, CDNs, or remote assets. Keep assets local.\n"
      "- The app must be inspectable in a browser by a human judge.\n\n";
  out +=
      "## Entry Points\n\n"
      "| Strategy | Entry Point | How it runs |\n"
      "|----------|-------------|-------------|\n"
      "| Static | `src/index.html` | served as static files |\n"
      "| Node.js | `src/package.json` with `start` script | `npm start` |\n"
      "| Go | `src/main.go` + `src/go.mod` | `go run .` |\n"
      "| Python | `src/main.py` | `python3 main.py` |\n"
      "| PHP | `src/index.php` | `php -S 0.0.0.0:PORT -t .` |\n\n";
  languagesLine(out, languages);
  out += kRuntimeBlock;
  const std::pair<std::string_view, const std::vector<std::string>*> sections[] = {
      {"Core Requirements", &answer.CoreRequirements},
      {"Interaction Requirements", &answer.InteractionRequirements},
      {"State Requirements", &answer.StateRequirements},
      {"UI Requirements", &answer.UIRequirements},
  };
  for (const auto& [name, list] : sections) {
    if (list->empty()) continue;
    out += fmt::format("## {}\n\n", name);
    bullets(out, *list);
  }
  if (!answer.TestHooks.empty()) {
    out += "## Required DOM/Test Hooks\n\n";
    out += "Smoke tests and human reviewers will look for these stable hooks:\n\n";
    out += "| Hook | Selector | Purpose |\n";
    out += "|------|----------|---------|\n";
    for (const auto& h : answer.TestHooks) out += fmt::format("| {} | `{}` | {} |\n", h.Name, h.Selector, h.Description);
    out += "\n";
  }
  if (!answer.SeedFiles.empty()) {
    out += "## Local Seed Files\n\n";
    seedSection(out, answer.SeedFiles);
  }
  out +=
      "## Human Review Notes\n\n"
      "A human judge may open the app in a browser after the automated smoke tests. Make the primary state, the "
      "controls, the win/loss or completion status and any error states visible without reading the source "
      "code.\n\n";
  return out;
}

}  // namespace brelvox::taskgen
