#include "protocol/log_code.h"

namespace brelvox::protocol {

namespace {
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

bool validWireIdentifier(std::string_view value) {
  if (value.empty() || value.size() > kMaxLogCodeBytes || !ascii_alnum(value.front())) return false;
  for (char c : value.substr(1)) {
    if (ascii_alnum(c)) continue;
    switch (c) {
      case '+': case '-': case '.': case ':': case '@': case '_': continue;
      default: return false;
    }
  }
  return true;
}

std::string boundedLogCode(std::string_view value) {
  return validWireIdentifier(value) ? std::string(value) : std::string("invalid");
}

}  // namespace brelvox::protocol
