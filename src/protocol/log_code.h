#pragma once
// The form in which identifiers from outside (session ids, event ids, message
// types) may appear in log records: the value itself when it is 1 to 128
// bytes, begins with an ASCII letter or digit and holds only ASCII letters,
// digits and + - . : @ _; otherwise "invalid". Keeps server-chosen text from
// forging log fields or smuggling control characters into log files.

#include <string>
#include <string_view>

namespace brelvox::protocol {

inline constexpr std::size_t kMaxLogCodeBytes = 128;

// The identifier rule above: what boundedLogCode lets through, and what
// identifiers sent to the server (observation session ids) must satisfy.
bool validWireIdentifier(std::string_view value);

std::string boundedLogCode(std::string_view value);

}  // namespace brelvox::protocol
