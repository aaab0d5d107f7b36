#include "ui/layout.h"

#include <algorithm>
#include <cmath>

#include <utf8proc.h>

#include "base/text.h"

namespace brelvox::ui {

namespace detail {

std::size_t escape_length(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t j = i;
  enum { None, Csi, String } body = None;
  if (at(j) == 0x1b) {
    ++j;
    if (j >= s.size()) return 1;
    const unsigned char k = at(j++);
    if (k == '[') {
      body = Csi;
    } else if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
      body = String;
    } else if (k >= 0x20 && k <= 0x2F) {
      while (j < s.size() && at(j) >= 0x20 && at(j) <= 0x2F) ++j;
      if (j < s.size()) ++j;
      return j - i;
    } else {
      return j - i;
    }
  } else if (at(j) == 0xC2 && j + 1 < s.size() && (at(j + 1) == 0x9B || at(j + 1) == 0x9D || at(j + 1) == 0x90)) {
    body = at(j + 1) == 0x9B ? Csi : String;  // 8-bit CSI, OSC, DCS
    j += 2;
  } else {
    return 0;
  }
  if (body == Csi) {
    while (j < s.size()) {
      const unsigned char c = at(j++);
      if (c >= 0x40 && c <= 0x7E) break;
    }
    return j - i;
  }
  while (j < s.size()) {
    if (at(j) == 0x07) return j + 1 - i;
    if (at(j) == 0x1b && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    if (at(j) == 0xC2 && j + 1 < s.size() && at(j + 1) == 0x9C) return j + 2 - i;
    ++j;
  }
  return j - i;
}

bool sgr_params(std::string_view seq, std::string_view& params) {
  if (seq.size() < 3 || seq[0] != '\x1b' || seq[1] != '[' || seq.back() != 'm') return false;
  params = seq.substr(2, seq.size() - 3);
  for (char c : params) {
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return false;
  }
  return true;
}

bool is_sgr_reset(std::string_view params) { return params.empty() || params == "0" || params == "00"; }

}  // namespace detail

namespace {

using detail::escape_length;

// One escape sequence or one grapheme cluster of a line.
struct Piece {
  std::string_view text;
  int width = 0;
  bool escape = false;
};

// Splits one line (no "\n") into pieces.
std::vector<Piece> pieces_of(std::string_view line) {
  std::vector<Piece> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (std::size_t n = escape_length(line, i)) {
      out.push_back({line.substr(i, n), 0, true});
      i += n;
      continue;
    }
    const std::size_t start = i;
    DecodedRune d = decode_rune(line.substr(i));
    i += d.size;
    if (d.valid) {
      utf8proc_int32_t state = 0;
      auto prev = static_cast<utf8proc_int32_t>(d.rune);
      while (i < line.size() && escape_length(line, i) == 0) {
        const DecodedRune next = decode_rune(line.substr(i));
        if (!next.valid) break;
        const auto cur = static_cast<utf8proc_int32_t>(next.rune);
        if (utf8proc_grapheme_break_stateful(prev, cur, &state)) break;
        prev = cur;
        i += next.size;
      }
    }
    const std::string_view cluster = line.substr(start, i - start);
    out.push_back({cluster, static_cast<int>(display_width(cluster)), false});
  }
  return out;
}

int line_width(std::string_view line) { return static_cast<int>(display_width(line)); }

void append_spaces(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), ' ');
}

// Tracks the SGR sequences in effect since the last reset.
struct SgrState {
  std::string active;
  void feed(std::string_view seq) {
    std::string_view params;
    if (!detail::sgr_params(seq, params)) return;
    if (detail::is_sgr_reset(params)) {
      active.clear();
    } else if (params.starts_with("0;")) {
      active.assign(seq);
    } else {
      active.append(seq);
    }
  }
};

constexpr std::string_view kReset = "\x1b[0m";

std::string truncate_line(std::string_view line, int max_width, std::string_view tail, int tail_width) {
  if (line_width(line) <= max_width) return std::string(line);
  const int limit = max_width - tail_width;
  if (limit < 0) return {};
  std::string out;
  SgrState sgr;
  int w = 0;
  bool cut = false;
  for (const Piece& p : pieces_of(line)) {
    if (p.escape) {
      out += p.text;
      sgr.feed(p.text);
      continue;
    }
    if (cut) continue;
    if (w + p.width <= limit) {
      out += p.text;
      w += p.width;
    } else {
      cut = true;
      out += tail;
    }
  }
  if (!sgr.active.empty()) out += kReset;
  return out;
}

// Greedy word wrap of one line.
void wrap_line(std::string_view line, int limit, std::vector<std::string>& out) {
  std::string cur;
  int cur_w = 0;
  int spaces = 0;             // blanks waiting between the line and the next word
  std::vector<Piece> word;    // the word being read (escapes included)
  int word_w = 0;

  const auto newline = [&] {
    out.push_back(std::move(cur));
    cur.clear();
    cur_w = 0;
  };
  const auto flush = [&] {
    if (word_w == 0) {
      // Only escapes: blanks that still fit stay, the escapes always do.
      const int keep = std::min(spaces, std::max(0, limit - cur_w));
      append_spaces(cur, keep);
      cur_w += keep;
      for (const Piece& p : word) cur += p.text;
    } else if (cur_w + spaces + word_w <= limit) {
      append_spaces(cur, spaces);
      for (const Piece& p : word) cur += p.text;
      cur_w += spaces + word_w;
    } else {
      if (cur_w > 0) newline();  // the blanks at the break go
      for (const Piece& p : word) {
        if (!p.escape && cur_w > 0 && cur_w + p.width > limit) newline();
        cur += p.text;
        cur_w += p.width;
      }
    }
    word.clear();
    word_w = 0;
    spaces = 0;
  };

  for (const Piece& p : pieces_of(line)) {
    if (!p.escape && p.text == " ") {
      if (word_w > 0 || !word.empty()) flush();
      ++spaces;
      continue;
    }
    word.push_back(p);
    word_w += p.width;
  }
  flush();
  out.push_back(std::move(cur));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

int start_offset(int gap, Position pos) {
  if (gap <= 0) return 0;
  pos = std::clamp(pos, 0.0, 1.0);
  return std::clamp(static_cast<int>(std::floor(gap * pos)), 0, gap);
}

std::string join_horizontal_views(Position pos, const std::vector<std::string_view>& blocks) {
  if (blocks.empty()) return {};
  if (blocks.size() == 1) return std::string(blocks[0]);
  std::vector<std::vector<std::string_view>> lines;
  std::vector<int> widths;
  std::size_t rows = 0;
  for (std::string_view b : blocks) {
    lines.push_back(split_lines(b));
    int w = 0;
    for (std::string_view l : lines.back()) w = std::max(w, line_width(l));
    widths.push_back(w);
    rows = std::max(rows, lines.back().size());
  }
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) out += '\n';
    for (std::size_t b = 0; b < lines.size(); ++b) {
      const auto& bl = lines[b];
      const int above = start_offset(static_cast<int>(rows - bl.size()), pos);
      const long idx = static_cast<long>(r) - above;
      std::string_view l;
      if (idx >= 0 && idx < static_cast<long>(bl.size())) l = bl[static_cast<std::size_t>(idx)];
      out += l;
      append_spaces(out, widths[b] - line_width(l));
    }
  }
  return out;
}

std::string join_vertical_views(Position pos, const std::vector<std::string_view>& blocks) {
  if (blocks.empty()) return {};
  std::vector<std::string_view> all;
  for (std::string_view b : blocks) {
    for (std::string_view l : split_lines(b)) all.push_back(l);
  }
  int w = 0;
  for (std::string_view l : all) w = std::max(w, line_width(l));
  std::string out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i) out += '\n';
    const int gap = w - line_width(all[i]);
    const int left = start_offset(gap, pos);
    append_spaces(out, left);
    out += all[i];
    append_spaces(out, gap - left);
  }
  return out;
}

}  // namespace

int width(std::string_view text) {
  int w = 0;
  for (std::string_view l : split_lines(text)) w = std::max(w, line_width(l));
  return w;
}

int height(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1; }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string truncate(std::string_view text, int max_width, std::string_view tail) {
  const int tail_width = line_width(tail);
  std::string out;
  bool first = true;
  for (std::string_view l : split_lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += truncate_line(l, max_width, tail, tail_width);
  }
  return out;
}

std::string wrap(std::string_view text, int limit) {
  if (limit <= 0) return std::string(text);
  std::vector<std::string> lines;
  for (std::string_view l : split_lines(text)) wrap_line(l, limit, lines);
  return balance_styles(join_lines(lines));
}

std::string balance_styles(std::string_view text) {
  SgrState sgr;
  std::string out;
  bool first = true;
  for (std::string_view l : split_lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += sgr.active;
    for (std::size_t i = 0; i < l.size();) {
      if (std::size_t n = escape_length(l, i)) {
        sgr.feed(l.substr(i, n));
        i += n;
      } else {
        ++i;
      }
    }
    out += l;
    if (!sgr.active.empty()) out += kReset;
  }
  return out;
}

std::string join_horizontal(Position pos, const std::vector<std::string>& blocks) {
  return join_horizontal_views(pos, std::vector<std::string_view>(blocks.begin(), blocks.end()));
}

std::string join_horizontal(Position pos, std::initializer_list<std::string_view> blocks) {
  return join_horizontal_views(pos, std::vector<std::string_view>(blocks));
}

std::string join_vertical(Position pos, const std::vector<std::string>& blocks) {
  return join_vertical_views(pos, std::vector<std::string_view>(blocks.begin(), blocks.end()));
}

std::string join_vertical(Position pos, std::initializer_list<std::string_view> blocks) {
  return join_vertical_views(pos, std::vector<std::string_view>(blocks));
}

std::string place_horizontal(int w, Position pos, std::string_view text) {
  const auto lines = split_lines(text);
  int block = 0;
  for (std::string_view l : lines) block = std::max(block, line_width(l));
  if (block >= w) return std::string(text);
  const int left = start_offset(w - block, pos);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    append_spaces(out, left);
    out += lines[i];
    append_spaces(out, w - left - line_width(lines[i]));
  }
  return out;
}

std::string place_vertical(int h, Position pos, std::string_view text) {
  const int rows = height(text);
  if (rows >= h) return std::string(text);
  const int w = width(text);
  const int above = start_offset(h - rows, pos);
  const std::string blank(static_cast<std::size_t>(w), ' ');
  std::string out;
  for (int i = 0; i < above; ++i) out += blank + '\n';
  out += text;
  for (int i = 0; i < h - rows - above; ++i) out += '\n' + blank;
  return out;
}

std::string place(int w, int h, Position hpos, Position vpos, std::string_view text) {
  return place_vertical(h, vpos, place_horizontal(w, hpos, text));
}

}  // namespace brelvox::ui
