#include "logging/logging.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/file_write.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unhandled.h"

namespace brelvox::logging {

namespace {

// Kept for the life of the process (never destroyed), so that code logging
// from static destructors still finds a handler.
std::atomic<std::shared_ptr<Handler>>& handler_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Handler>>(make_default_handler());
  return *slot;
}

bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const DecodedRune d = decode_rune(s);
    if (!d.valid) return true;
    const char32_t r = d.rune;
    if (r == '=' || r == '"' || r == ' ' || is_space(r) || !is_printable(r)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

std::string text_or_quoted(std::string_view s) { return needs_quoting(s) ? quote(s) : std::string(s); }

// The shortest digits that read back as v, in %g's layout: exponent form for
// exponents below -4 or of 6 and more ("1e+06", "1.5e-05"), else a plain
// decimal ("0.25", "123456").
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, std::size_t(sci.ptr - buf));
  const auto e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    std::string out(s.substr(0, e));
    const int mag = exp < 0 ? -exp : exp;
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', mag);
    return out;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, std::size_t(fixed.ptr - buf));
}

void append_attr(std::string& out, const Attr& a) {
  out += ' ';
  out += text_or_quoted(a.key);
  out += '=';
  out += format_value(a.value);
}

std::string local_stamp(std::chrono::system_clock::time_point tp) {
  const Time::Civil c = Time::from_system(tp).local().civil();
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

class TextHandler : public Handler {
 public:
  TextHandler(std::shared_ptr<LineWriter> out, Level min) : out_(std::move(out)), min_(min) {}
  bool enabled(Level level) const override { return level >= min_; }
  void handle(const Record& record, const std::vector<Attr>& context) override {
    const std::string line = format_record(record, context);
    std::lock_guard lk(mu_);
    (void)out_->write(line);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<LineWriter> out_;
  Level min_;
};

class DefaultHandler : public Handler {
 public:
  explicit DefaultHandler(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}
  bool enabled(Level level) const override { return level >= Level::Info; }
  void handle(const Record& record, const std::vector<Attr>& context) override {
    std::string line = local_stamp(record.time);
    line += ' ';
    line += level_name(record.level);
    line += ' ';
    line += record.message;
    for (const auto& a : context) append_attr(line, a);
    for (const auto& a : record.attrs) append_attr(line, a);
    line += '\n';
    std::lock_guard lk(mu_);
    (void)out_->write(line);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<LineWriter> out_;
};

class FdWriter : public LineWriter {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override { (void)close(); }

  Result<std::size_t> write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    if (fd_ < 0) return fail(Error("write: file already closed"));
    BRELVOX_TRY(write_all(fd_, bytes));
    return bytes.size();
  }

  Status close() override {
    std::lock_guard lk(mu_);
    if (fd_ < 0 || !owned_) {
      fd_ = -1;
      return {};
    }
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return fail(sys_error("close", "", errno));
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

class DiscardWriter : public LineWriter {
 public:
  Result<std::size_t> write(std::string_view bytes) override { return bytes.size(); }
};

}  // namespace

std::string level_name(Level level) {
  const int v = static_cast<int>(level);
  auto named = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  if (v < static_cast<int>(Level::Info)) return named("DEBUG", v - static_cast<int>(Level::Debug));
  if (v < static_cast<int>(Level::Warn)) return named("INFO", v - static_cast<int>(Level::Info));
  if (v < static_cast<int>(Level::Error)) return named("WARN", v - static_cast<int>(Level::Warn));
  return named("ERROR", v - static_cast<int>(Level::Error));
}

std::string format_value(const Attr::Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return text_or_quoted(s); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return format_float(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const brelvox::Error& e) const { return text_or_quoted(e.text()); }
    std::string operator()(std::chrono::nanoseconds d) const { return format_duration(d); }
  };
  return std::visit(Visitor{}, value);
}

std::string format_record(const Record& record, const std::vector<Attr>& context) {
  std::string line = "time=";
  line += format_rfc3339_millis(Time::from_system(record.time).local());
  line += " level=";
  line += level_name(record.level);
  line += " msg=";
  line += text_or_quoted(record.message);
  for (const auto& a : context) append_attr(line, a);
  for (const auto& a : record.attrs) append_attr(line, a);
  line += '\n';
  return line;
}

std::shared_ptr<Handler> make_text_handler(std::shared_ptr<LineWriter> out, Level min_level) {
  return std::make_shared<TextHandler>(out ? std::move(out) : discard_writer(), min_level);
}

std::shared_ptr<Handler> make_default_handler(std::shared_ptr<LineWriter> out) {
  return std::make_shared<DefaultHandler>(out ? std::move(out) : fd_writer(STDERR_FILENO, false));
}

void set_handler(std::shared_ptr<Handler> h) {
  handler_slot().store(h ? std::move(h) : make_default_handler());
  // From now on, exceptions that nobody could take are records like any other.
  set_unhandled_reporter([](std::string_view where, std::string_view what) {
    default_logger().error("unhandled exception", {{"where", where}, {"error", what}});
  });
}

std::shared_ptr<Handler> handler() { return handler_slot().load(); }

Logger Logger::with(std::vector<Attr> attrs) const {
  std::vector<Attr> all = attrs_;
  all.insert(all.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  return Logger(std::move(all));
}

bool Logger::enabled(Level level) const { return handler()->enabled(level); }

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // One load: the record goes whole through the handler found here, even if
  // another thread installs a new one meanwhile.
  const std::shared_ptr<Handler> h = handler();
  if (!h->enabled(level)) return;
  Record record{std::chrono::system_clock::now(), level, std::string(msg), std::vector<Attr>(attrs)};
  h->handle(record, attrs_);
}

Logger For(std::string_view component) { return Logger({Attr("component", component)}); }

Logger default_logger() { return Logger(); }

bool dev_mode() {
  const char* v = std::getenv("DEV_MODE");
  return v != nullptr && equal_fold_ascii(v, "true");
}

void SetupClient(bool dev, std::shared_ptr<LineWriter> w) {
  if (dev) {
    set_handler(make_text_handler(std::move(w), Level::Debug));
  } else {
    set_handler(make_text_handler(discard_writer(), Level::Info));
  }
}

std::shared_ptr<LineWriter> fd_writer(int fd, bool owned) { return std::make_shared<FdWriter>(fd, owned); }

std::shared_ptr<LineWriter> discard_writer() {
  static const auto w = std::make_shared<DiscardWriter>();
  return w;
}

}  // namespace brelvox::logging
