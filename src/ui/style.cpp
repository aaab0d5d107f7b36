#include "ui/style.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace brelvox::ui {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

int cells(std::string_view s) { return static_cast<int>(display_width(s)); }

void add_param(std::string& params, std::string_view p) {
  if (p.empty()) return;
  if (!params.empty()) params += ';';
  params += p;
}

// n blanks, in the given SGR params (a background) when there are any.
std::string blanks(int n, std::string_view params) {
  if (n <= 0) return {};
  return sgr_wrap(std::string(static_cast<std::size_t>(n), ' '), params);
}

int start_of(int gap, Position pos) {
  if (gap <= 0) return 0;
  pos = std::clamp(pos, 0.0, 1.0);
  return std::clamp(static_cast<int>(gap * pos), 0, gap);
}

// `piece` repeated to fill exactly n cells (blanks make up a remainder).
std::string fill(std::string_view piece, int n) {
  std::string out;
  if (piece.empty()) piece = " ";
  const int pw = std::max(1, cells(piece));
  int w = 0;
  while (w + pw <= n) {
    out += piece;
    w += pw;
  }
  out.append(static_cast<std::size_t>(std::max(0, n - w)), ' ');
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string expand_tabs(std::string_view text, int tab_width) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\t' && tab_width >= 0) {
      out.append(static_cast<std::size_t>(tab_width), ' ');
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

Border normal_border() { return {"─", "─", "│", "│", "┌", "┐", "└", "┘"}; }
Border rounded_border() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }
Border thick_border() { return {"━", "━", "┃", "┃", "┏", "┓", "┗", "┛"}; }

std::string sgr_wrap(std::string_view text, std::string_view params) {
  if (params.empty() || text.empty()) return std::string(text);
  const std::string open = "\x1b[" + std::string(params) + "m";
  std::string out = open;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = detail::escape_length(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    const std::string_view seq = text.substr(i, n);
    out += seq;
    i += n;
    std::string_view p;
    if (i < text.size() && detail::sgr_params(seq, p) && detail::is_sgr_reset(p)) out += open;
  }
  out += kReset;
  return out;
}

Style Style::padding_top(int n) const {
  Sides s = padding_;
  s.top = n;
  return with(&Style::padding_, s);
}
Style Style::padding_right(int n) const {
  Sides s = padding_;
  s.right = n;
  return with(&Style::padding_, s);
}
Style Style::padding_bottom(int n) const {
  Sides s = padding_;
  s.bottom = n;
  return with(&Style::padding_, s);
}
Style Style::padding_left(int n) const {
  Sides s = padding_;
  s.left = n;
  return with(&Style::padding_, s);
}

Style Style::border(Border b, bool top, bool right, bool bottom, bool left) const {
  Style s = *this;
  s.border_ = std::move(b);
  s.border_top_ = top;
  s.border_right_ = right;
  s.border_bottom_ = bottom;
  s.border_left_ = left;
  return s;
}

int Style::horizontal_border_size() const {
  if (border_.empty()) return 0;
  return (border_left_ ? std::max(1, cells(border_.left)) : 0) +
         (border_right_ ? std::max(1, cells(border_.right)) : 0);
}

int Style::vertical_border_size() const {
  if (border_.empty()) return 0;
  return (border_top_ ? 1 : 0) + (border_bottom_ ? 1 : 0);
}

int Style::horizontal_frame_size() const {
  return padding_.left + padding_.right + margin_.left + margin_.right + horizontal_border_size();
}

int Style::vertical_frame_size() const {
  return padding_.top + padding_.bottom + margin_.top + margin_.bottom + vertical_border_size();
}

std::string Style::text_sgr(const ColorProfile& p) const {
  std::string params;
  if (bold_) add_param(params, "1");
  if (faint_) add_param(params, "2");
  if (italic_) add_param(params, "3");
  if (underline_) add_param(params, "4");
  if (reverse_) add_param(params, "7");
  if (strikethrough_) add_param(params, "9");
  add_param(params, fg_.sgr(p, false));
  add_param(params, bg_.sgr(p, true));
  // Attributes are escape sequences too: a profile without colour gets none.
  if (!p.has_color()) return {};
  return params;
}

std::string Style::apply_border(std::string_view block, const ColorProfile& p) const {
  if (border_.empty() || !(border_top_ || border_right_ || border_bottom_ || border_left_)) {
    return std::string(block);
  }
  std::string params;
  add_param(params, border_fg_.sgr(p, false));
  add_param(params, border_bg_.sgr(p, true));

  const auto lines = split_lines(block);
  int w = 0;
  for (std::string_view l : lines) w = std::max(w, cells(l));
  const auto corner = [](const std::string& c) { return c.empty() ? std::string(" ") : c; };
  const std::string left = border_left_ ? sgr_wrap(border_.left.empty() ? " " : border_.left, params) : "";
  const std::string right = border_right_ ? sgr_wrap(border_.right.empty() ? " " : border_.right, params) : "";

  std::vector<std::string> out;
  if (border_top_) {
    std::string edge;
    if (border_left_) edge += corner(border_.top_left);
    edge += fill(border_.top, w);
    if (border_right_) edge += corner(border_.top_right);
    out.push_back(sgr_wrap(edge, params));
  }
  for (std::string_view l : lines) {
    out.push_back(left + std::string(l) + std::string(static_cast<std::size_t>(w - cells(l)), ' ') + right);
  }
  if (border_bottom_) {
    std::string edge;
    if (border_left_) edge += corner(border_.bottom_left);
    edge += fill(border_.bottom, w);
    if (border_right_) edge += corner(border_.bottom_right);
    out.push_back(sgr_wrap(edge, params));
  }
  return join(out);
}

std::string Style::render(std::string_view text, const ColorProfile& p) const {
  std::string s = expand_tabs(text, tab_width_);
  if (inline_mode_) std::erase(s, '\n');
  const Sides pad = inline_mode_ ? Sides{} : padding_;

  const int wrap_at = width_ - pad.left - pad.right;
  s = (!inline_mode_ && width_ > 0 && wrap_at > 0) ? wrap(s, wrap_at) : balance_styles(s);

  const std::string sgr = text_sgr(p);
  const std::string ws = bg_.sgr(p, true);  // blanks added around the text keep the background

  std::vector<std::string> lines;
  for (std::string_view l : split_lines(s)) lines.push_back(sgr_wrap(l, sgr));

  if (pad.left > 0 || pad.right > 0) {
    const std::string l = blanks(pad.left, ws), r = blanks(pad.right, ws);
    for (auto& line : lines) line = l + line + r;
  }
  if (pad.top > 0) lines.insert(lines.begin(), static_cast<std::size_t>(pad.top), std::string());
  if (pad.bottom > 0) lines.insert(lines.end(), static_cast<std::size_t>(pad.bottom), std::string());

  if (height_ > 0 && static_cast<int>(lines.size()) < height_) {
    const int gap = height_ - static_cast<int>(lines.size());
    const int above = start_of(gap, valign_);
    lines.insert(lines.begin(), static_cast<std::size_t>(above), std::string());
    lines.insert(lines.end(), static_cast<std::size_t>(gap - above), std::string());
  }

  // Every line to the same width: the widest line's, or the fixed width.
  if (lines.size() > 1 || width_ > 0) {
    int target = width_;
    std::vector<int> widths;
    widths.reserve(lines.size());
    for (const auto& l : lines) {
      widths.push_back(cells(l));
      target = std::max(target, widths.back());
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const int gap = target - widths[i];
      if (gap <= 0) continue;
      const int left = start_of(gap, align_);
      lines[i] = blanks(left, ws) + lines[i] + blanks(gap - left, ws);
    }
  }

  std::string block = join(lines);
  if (!inline_mode_) {
    block = apply_border(block, p);
    const Sides& m = margin_;
    if (m.left > 0 || m.right > 0 || m.top > 0 || m.bottom > 0) {
      std::vector<std::string> out;
      const int inner = ui::width(block);
      const int full = inner + std::max(0, m.left) + std::max(0, m.right);
      const std::string blank_line(static_cast<std::size_t>(full), ' ');
      for (int i = 0; i < m.top; ++i) out.push_back(blank_line);
      for (std::string_view l : split_lines(block)) {
        out.push_back(std::string(static_cast<std::size_t>(std::max(0, m.left)), ' ') + std::string(l) +
                      std::string(static_cast<std::size_t>(std::max(0, full - m.left - cells(l))), ' '));
      }
      for (int i = 0; i < m.bottom; ++i) out.push_back(blank_line);
      block = join(out);
    }
  }

  if (max_width_ > 0) block = truncate(block, max_width_, "");
  if (max_height_ > 0) {
    auto ls = split_lines(block);
    if (static_cast<int>(ls.size()) > max_height_) {
      std::string cut;
      for (int i = 0; i < max_height_; ++i) {
        if (i) cut += '\n';
        cut += ls[static_cast<std::size_t>(i)];
      }
      block = std::move(cut);
    }
  }
  return block;
}

}  // namespace brelvox::ui
