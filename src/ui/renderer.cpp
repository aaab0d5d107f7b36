#include "ui/renderer.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include "base/text.h"

namespace brelvox::ui {

namespace {

// Length of the escape sequence at s[i] (s[i] == ESC).
std::size_t escape_length(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j >= s.size()) return 1;
  char kind = s[j];
  if (kind == '[') {
    ++j;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) < 0x40 || static_cast<unsigned char>(s[j]) > 0x7E)) ++j;
    return std::min(j + 1, s.size()) - i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
    ++j;
    while (j < s.size()) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    return s.size() - i;
  }
  return 2;
}

// The line cut to `width` cells (0: no limit), escape sequences kept whole.
// Sets `printed` to the cells the result takes.
std::string cut_line(std::string_view line, int width, int& printed) {
  std::string out;
  out.reserve(line.size());
  printed = 0;
  bool full = false;
  std::size_t i = 0;
  while (i < line.size()) {
    auto b = static_cast<unsigned char>(line[i]);
    if (b == 0x1b) {
      std::size_t n = escape_length(line, i);
      out.append(line.substr(i, n));
      i += n;
      continue;
    }
    if (b >= 0x20 && b < 0x7F) {
      // Printable ASCII: one cell, no decoding.
      if (!full && (width <= 0 || printed < width)) {
        out += static_cast<char>(b);
        ++printed;
      } else {
        full = true;
      }
      ++i;
      continue;
    }
    const DecodedRune r = decode_rune(line.substr(i));
    std::size_t len = r.size;
    int w = r.valid ? utf8proc_charwidth(static_cast<utf8proc_int32_t>(r.rune)) : 1;
    if (w < 0) w = 0;
    if (!full && (width <= 0 || printed + w <= width)) {
      if (r.valid) {
        out.append(line.substr(i, len));
      } else {
        out.append("\xEF\xBF\xBD");
      }
      printed += w;
    } else {
      full = true;
    }
    i += len;
  }
  return out;
}

}  // namespace

Renderer::Renderer(int fd, bool alt_screen, std::chrono::nanoseconds interval)
    : fd_(fd), alt_screen_(alt_screen), interval_(interval) {}

Renderer::~Renderer() { stop(std::nullopt); }

void Renderer::start() {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void Renderer::set_frame(std::string frame) {
  {
    std::lock_guard lk(mu_);
    pending_ = std::move(frame);
    dirty_ = true;
  }
  cv_.notify_one();
}

void Renderer::set_size(TerminalSize size) {
  {
    std::lock_guard lk(mu_);
    if (size == size_) return;
    size_ = size;
    resized_ = true;
    dirty_ = true;
  }
  cv_.notify_one();
}

void Renderer::run(std::stop_token st) {
  for (;;) {
    std::string frame;
    TerminalSize size;
    bool repaint = false;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait(lk, st, [&] { return dirty_; })) return;
      frame = pending_;
      size = size_;
      repaint = resized_;
      dirty_ = false;
      resized_ = false;
    }
    draw(frame, size, repaint);
    // At most one drawing per interval.
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, st, interval_, [] { return false; })) return;
    if (st.stop_requested()) return;
  }
}

void Renderer::stop(std::optional<std::string> final_frame) {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
  if (!final_frame) return;
  TerminalSize size;
  bool repaint;
  {
    std::lock_guard lk(mu_);
    size = size_;
    repaint = resized_;
    resized_ = false;
    dirty_ = false;
  }
  draw(*final_frame, size, repaint);
  if (!alt_screen_ && !broken_ && !state_.lines.empty() && !state_.lines.back().empty()) {
    // Leave the cursor on a fresh line below the last frame.
    broken_ = !write_terminal(fd_, "\r\n");
  }
}

void Renderer::draw(const std::string& frame, TerminalSize size, bool repaint) {
  if (broken_ || fd_ < 0) return;
  if (repaint) state_.repaint = true;
  std::string out = diff(state_, frame, size, alt_screen_);
  if (out.empty()) return;
  if (!write_terminal(fd_, out)) broken_ = true;
}

std::string Renderer::diff(State& st, std::string_view frame, TerminalSize size, bool alt_screen) {
  std::vector<std::string> lines;
  std::vector<int> widths;
  {
    std::vector<std::string_view> raw;
    std::size_t start = 0;
    for (;;) {
      auto nl = frame.find('\n', start);
      std::string_view l = frame.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      raw.push_back(l);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    std::size_t first = 0;
    if (size.height > 0 && raw.size() > static_cast<std::size_t>(size.height)) {
      first = raw.size() - static_cast<std::size_t>(size.height);
    }
    lines.reserve(raw.size() - first);
    widths.reserve(raw.size() - first);
    for (std::size_t i = first; i < raw.size(); ++i) {
      int printed = 0;
      lines.push_back(cut_line(raw[i], size.width, printed));
      widths.push_back(printed);
    }
  }
  if (!st.repaint && lines == st.lines) return {};

  std::string out;
  std::size_t prev = st.lines.size();
  if (alt_screen) {
    out += "\x1b[H";
  } else {
    if (prev > 1) out += fmt::format("\x1b[{}A", prev - 1);
    out += "\r";
  }
  if (st.repaint) out += alt_screen ? "\x1b[2J" : "\x1b[J";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool same = !st.repaint && i < prev && st.lines[i] == lines[i];
    if (!same) {
      out += lines[i];
      // At the last column the cursor waits to wrap, and erasing there would
      // take the last character with it.
      if (size.width <= 0 || widths[i] < size.width) out += "\x1b[K";
    }
    if (i + 1 < lines.size()) out += "\r\n";
  }
  if (!st.repaint && prev > lines.size()) {
    std::size_t extra = prev - lines.size();
    for (std::size_t k = 0; k < extra; ++k) out += "\r\n\x1b[2K";
    out += fmt::format("\x1b[{}A", extra);
  }
  st.lines = std::move(lines);
  st.repaint = false;
  return out;
}

}  // namespace brelvox::ui
