#pragma once
// Structured logging: a message, a level and key/value attributes, written
// through one process-wide handler that can be replaced at any time.
//
// Component loggers (`For`) look the handler up at every call, so loggers made
// at start-up follow the configuration a command installs later. Before any
// configuration, Info and above go to standard error; Debug is dropped.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace brelvox::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute. Values are copied into the attribute, so a record can outlive
// the call that made it.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, brelvox::Error,
                             std::chrono::nanoseconds>;
  std::string key;
  Value value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::int64_t(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::int64_t(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::int64_t(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::uint64_t(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::uint64_t(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::uint64_t(v)) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const brelvox::Error& v) : key(std::move(k)), value(v) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
};

// Where records go. Implementations serialise their own writes.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level level) const = 0;
  // `context` are the logger's own attributes (e.g. component), written
  // before the record's attributes.
  virtual void handle(const Record& record, const std::vector<Attr>& context) = 0;
};

// A destination of formatted lines (one whole record per call).
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Returns the count written or an error.
  virtual Result<std::size_t> write(std::string_view bytes) = 0;
  // Releases what the writer owns (a file); later writes fail. Idempotent.
  virtual Status close() { return {}; }
};

// "DEBUG", "INFO", "WARN", "ERROR" (levels in between as "INFO+2").
std::string level_name(Level level);

// The key=value text handler: time=<RFC 3339 ms, local offset> level=INFO
// msg=... then the context attributes, then the record's; keys and values that
// are empty or hold white space, "=", a double quote or a non-printable
// character are written as quote() gives them. Errors print their text,
// durations their duration text, floats in the shortest form ("1.5", "1e+06").
// A failed write is dropped; it never reaches the code that logged.
std::shared_ptr<Handler> make_text_handler(std::shared_ptr<LineWriter> out, Level min_level);
// The form used before configuration, Info and above:
// "2026/11/05 08:11:26 INFO msg component=x key=value" (local time) to
// standard error, or to out when given.
std::shared_ptr<Handler> make_default_handler(std::shared_ptr<LineWriter> out = nullptr);
// One formatted line (with its newline), as the text handler writes it.
std::string format_record(const Record& record, const std::vector<Attr>& context);

// The process-wide handler, swapped atomically: a record goes whole through
// the handler it found. set_handler(nullptr) puts the default handler back.
void set_handler(std::shared_ptr<Handler> h);
std::shared_ptr<Handler> handler();

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::vector<Attr> attrs) : attrs_(std::move(attrs)) {}

  // A logger with these attributes after this one's; still follows the
  // process-wide handler.
  Logger with(std::vector<Attr> attrs) const;

  // What the installed handler answers; log() asks it before building the
  // record, so disabled levels cost no formatting.
  bool enabled(Level level) const;
  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }

 private:
  std::vector<Attr> attrs_;
};

// Formats one attribute value as the text handler writes it (quoted when needed).
std::string format_value(const Attr::Value& value);

// The component logger: attribute component=<name>.
Logger For(std::string_view component);
// The process-wide default logger, without a component.
Logger default_logger();

// DEV_MODE equals "true" in any letter case.
bool dev_mode();

// Installs the process-wide handler: in development mode the text handler at
// Debug writing to w, otherwise a handler that discards everything.
void SetupClient(bool dev_mode, std::shared_ptr<LineWriter> w);

// A line writer over a file descriptor; when owned, closed by close() or on
// destruction. Writes are whole (retried after short writes and EINTR).
std::shared_ptr<LineWriter> fd_writer(int fd, bool owned);
// Discards everything and reports success.
std::shared_ptr<LineWriter> discard_writer();

}  // namespace brelvox::logging
