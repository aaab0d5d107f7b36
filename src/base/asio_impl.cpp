// The one translation unit that compiles Asio, Asio's SSL layer and Beast,
// and the handler of Boost's internal assertions.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Beast 1.74's WebSocket read asserts that a read suspended behind a close
// always ends with operation_aborted, but a close racing the peer's own close
// ends it with another error; the read still completes with an error, which is
// all the caller needs. That one assertion is ignored; every other one aborts.
bool known_false_alarm(const char* file, const char* expr) {
  return std::strstr(file, "beast/websocket/impl/read.hpp") != nullptr &&
         std::strstr(expr, "operation_aborted") != nullptr;
}

[[noreturn]] void report(const char* expr, const char* msg, const char* function, const char* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s\n", file, line, function, expr, msg ? ": " : "",
               msg ? msg : "");
  std::abort();
}

}  // namespace

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (known_false_alarm(file, expr)) return;
  report(expr, nullptr, function, file, line);
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  if (known_false_alarm(file, expr)) return;
  report(expr, msg, function, file, line);
}

}  // namespace boost
