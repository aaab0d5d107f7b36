#include "eventparser/tool_arguments.h"

namespace brelvox::eventparser {

const json::Value* ToolArguments::object() const {
  if (!decoded_) {
    decoded_ = true;
    if (!content_.empty()) {
      if (auto v = json::parse(content_); v && v->is_object()) object_ = std::move(*v);
    }
  }
  return object_ ? &*object_ : nullptr;
}

std::string ToolArguments::string(std::string_view key) const {
  const json::Value* obj = object();
  if (!obj) return "";
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool ToolArguments::has(std::string_view key) const {
  const json::Value* obj = object();
  return obj && obj->find(key) != obj->end();
}

std::string jsonString(std::string_view content, std::string_view key) { return ToolArguments(content).string(key); }

}  // namespace brelvox::eventparser
