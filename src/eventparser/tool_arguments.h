#pragma once
// The arguments of a tool call: its content read as one JSON object.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brelvox::eventparser {

// Decodes the content on the first question only, so a classifier asking
// for several arguments of a large call decodes it once.
class ToolArguments {
 public:
  // The content must outlive the arguments.
  explicit ToolArguments(std::string_view content) : content_(content) {}

  // The argument named exactly key when it is a JSON text, else "" (also
  // for content that is empty or not exactly one JSON object).
  std::string string(std::string_view key) const;
  // Whether the content is one JSON object with a member named exactly key
  // (of any value, null included).
  bool has(std::string_view key) const;

 private:
  const json::Value* object() const;

  std::string_view content_;
  mutable bool decoded_ = false;
  mutable std::optional<json::Value> object_;
};

// One text argument of a call's content (see ToolArguments::string).
std::string jsonString(std::string_view content, std::string_view key);

}  // namespace brelvox::eventparser
