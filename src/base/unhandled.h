#pragma once
// Exceptions caught where nobody above can take them (a thread's loop, a
// callback that must let the others run) are reported here rather than
// dropped. The logging package routes them to the log once it is set up;
// until then they go to standard error.

#include <functional>
#include <string>
#include <string_view>

namespace brelvox {

// where: what was running ("signal subscriber"); what: the exception's text.
using UnhandledReporter = std::function<void(std::string_view where, std::string_view what)>;

// Replaces the reporter; an empty one restores standard error.
void set_unhandled_reporter(UnhandledReporter reporter);

// Reports the exception being handled. Call only inside a catch block.
void report_unhandled(std::string_view where) noexcept;

// The text of the exception being handled: its what(), else "unknown
// exception". Call only inside a catch block.
std::string current_exception_text();

}  // namespace brelvox
