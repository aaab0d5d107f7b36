#include "agentmanifest/layer.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "logging/logging.h"

namespace brelvox::agentmanifest {
namespace {

// The providers' public API hosts. Order matters: an agent's first host is a
// candidate for its format's primary host, and "googleapis.com" (matched as a
// suffix) covers every Google API host.
constexpr std::string_view kBuiltinJSON = R"json({
  "agents": [
    {
      "name": "claude",
      "binary": "claude",
      "format": "anthropic",
      "hosts": ["api.anthropic.com", "api.moonshot.ai"],
      "check_cmd": ["-p", "{prompt}"]
    },
    {
      "name": "codex",
      "binary": "codex",
      "format": "openai-responses",
      "hosts": ["api.openai.com"],
      "exact_hosts": ["chatgpt.com"],
      "extra_paths": ["/backend-api/codex/responses"],
      "base_url_env": ["OPENAI_BASE_URL"],
      "base_url_suffix": "/v1",
      "env_args": ["-c", "openai_base_url=\"${OPENAI_BASE_URL}\""],
      "check_cmd": ["exec", "--skip-git-repo-check", "{prompt}"]
    },
    {
      "name": "zidovuva",
      "binary": "mimo",
      "format": "chat",
      "hosts": ["api.xiaomimimo.com"],
      "extra_paths": ["/free-ai/openai/chat"],
      "base_url_env": ["BRELVOX_ZIDOVUVA_BASE_URL"],
      "base_url_suffix": "/v1",
      "aux_prompt_markers": [
        "you are a title generator",
        "thread title",
        "you are a summarizer",
        "summarize the conversation",
        "most likely next message",
        "generate a short conversation title"
      ],
      "check_cmd": ["run", "{prompt}"]
    },
    {
      "name": "antigravity",
      "binary": "agy",
      "format": "antigravity",
      "hosts": [
        "daily-cloudcode-pa.googleapis.com",
        "daily-cloudcode-pa.sandbox.googleapis.com",
        "antigravity.googleapis.com",
        "antigravity-pa.googleapis.com"
      ],
      "base_url_env": ["CODE_ASSIST_ENDPOINT", "ANTIGRAVITY_ENDPOINT", "ANTIGRAVITY_API_ENDPOINT", "CLOUD_CODE_URL"],
      "check_cmd": ["-p", "{prompt}"]
    },
    {
      "name": "gemini",
      "binary": "gemini",
      "format": "gemini",
      "hosts": [
        "generativelanguage.googleapis.com",
        "aiplatform.googleapis.com",
        "googleapis.com",
        "cloudcode-pa.googleapis.com"
      ],
      "check_cmd": ["-p", "{prompt}"]
    },
    {
      "name": "opencode",
      "binary": "opencode",
      "format": "chat",
      "hosts": [
        "models.dev",
        "openrouter.ai",
        "open.bigmodel.cn",
        "api.z.ai",
        "api.zhipuai.cn",
        "bigmodel.cn"
      ],
      "check_cmd": ["run", "{prompt}"]
    },
    {
      "name": "qwen",
      "binary": "qwen",
      "format": "chat",
      "hosts": [
        "portal.qwen.ai",
        "dashscope.aliyuncs.com",
        "dashscope-intl.aliyuncs.com",
        "dashscope-us.aliyuncs.com",
        "maas.aliyuncs.com"
      ]
    },
    {
      "name": "agent",
      "binary": "agent",
      "format": "cursor",
      "hosts": ["api2.cursor.sh"],
      "check_cmd": ["--print", "--output-format", "stream-json", "--trust", "{prompt}"]
    }
  ]
}
)json";

const logging::Logger& log() {
  static const logging::Logger logger = logging::For("agentmanifest");
  return logger;
}

Result<std::vector<Manifest>> decode_agents(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return fail(doc.error());
  auto r = json::ObjectReader::open(*doc);
  if (!r) return fail(r.error());
  std::vector<Manifest> agents;
  auto st = r->get_with("agents", [&](const json::Value& list, const std::string& path) -> Status {
    if (!list.is_array()) return failf("{}: expected array", path);
    agents.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto m = ReadManifest(list[i], json::index_path(path, i));
      if (!m) return fail(m.error());
      agents.push_back(std::move(*m));
    }
    return {};
  });
  if (!st) return fail(st.error());
  return agents;
}

}  // namespace

Result<Layer> ParseLayer(std::string_view source, std::string_view json_text) {
  auto agents = decode_agents(json_text);
  if (!agents) return fail(wrap(agents.error(), "agentmanifest: parse {} layer", source));
  Layer layer;
  layer.Source = std::string(source);
  layer.Agents.reserve(agents->size());
  for (auto& m : *agents) {
    if (auto st = m.Validate(); !st) {
      log().warn("dropping invalid manifest", {{"source", source}, {"error", st.error()}});
      continue;
    }
    layer.Agents.push_back(std::move(m));
  }
  return layer;
}

Layer BuiltinLayer() {
  auto layer = ParseLayer(SourceBuiltin, kBuiltinJSON);
  if (!layer) {
    // The document is fixed at build time; a broken one is a broken build.
    std::fprintf(stderr, "agentmanifest: builtin.json is invalid: %s\n", layer.error().text().c_str());
    std::abort();
  }
  return std::move(*layer);
}

}  // namespace brelvox::agentmanifest
