#include "tui/event_list.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/terminal_safe.h"
#include "ui/layout.h"
#include "ui/style.h"

namespace brelvox::tui {

namespace {

struct EventListStyles {
  ui::Style head = ui::Style().bold().foreground("39");
  ui::Style index = ui::Style().foreground("240").width(3).align(ui::kRight);
  ui::Style kind = ui::Style().width(18);
  ui::Style dim = ui::Style().foreground("240");
  ui::Style tag = ui::Style().foreground("0").background("214").padding(0, 1);
  ui::Style summary = ui::Style().foreground("250");
};

const EventListStyles& styles() {
  static const EventListStyles s;
  return s;
}

constexpr int kKindWidth = 18;
// A longer kind widens its column up to this and is shortened beyond it.
constexpr int kMaxKindWidth = 28;

std::string padEventListKind(std::string_view kind, int width) {
  std::string out = ui::truncate(kind, width);
  const int w = ui::width(out);
  if (w < width) out.append(static_cast<std::size_t>(width - w), ' ');
  return out;
}

}  // namespace

std::string_view eventListKindColor(std::string_view kind) {
  if (kind == "error" || kind == "client_error") return "203";
  if (kind == "tool_use") return "213";
  if (kind == "skill_use") return "141";
  if (kind == "tool_result") return "75";
  if (kind == "user_message") return "39";
  if (kind == "assistant_message") return "42";
  return "245";
}

std::string RenderEventList(std::string_view title, const std::vector<EventListItem>& items) {
  if (items.empty()) return "";
  const auto& st = styles();
  std::string out = "\n";
  out += st.head.render(fmt::format("  {} ({})", terminalSafeText(title, false), items.size()));
  out += "\n";
  // Every cell on one line: the columns widen for wide numbers and kinds
  // (a fixed-width cell would wrap them onto a second line).
  auto numberOf = [](const EventListItem& item, std::int64_t pos) { return item.Index > 0 ? item.Index : pos; };
  int numberWidth = 3;
  int kindWidth = kKindWidth;
  {
    std::int64_t pos = 0;
    for (const auto& item : items) {
      numberWidth = std::max(numberWidth, static_cast<int>(fmt::format("{}", numberOf(item, ++pos)).size()));
      kindWidth = std::max(kindWidth, std::min(kMaxKindWidth, ui::width(terminalSafeText(item.Kind, false))));
    }
  }
  const ui::Style index = st.index.width(numberWidth);
  const ui::Style kindStyle = st.kind.width(kindWidth);
  std::int64_t pos = 0;
  for (const auto& item : items) {
    ++pos;
    const std::string num = index.render(fmt::format("{}", numberOf(item, pos)));
    const std::string kind = ui::truncate(terminalSafeText(item.Kind, false), kindWidth);
    const std::string summary = terminalSafeText(item.Summary, false);
    if (item.Filtered) {
      out += fmt::format("  {} {} {} {} {}\n", num, st.dim.render("○"), st.dim.render(padEventListKind(kind, kindWidth)),
                         st.tag.render("filtered"), st.dim.render(summary));
    } else {
      const ui::Color c{eventListKindColor(item.Kind)};
      out += fmt::format("  {} {} {} {}\n", num, ui::Style().foreground(c).render("●"),
                         kindStyle.foreground(c).render(kind), st.summary.render(summary));
    }
  }
  return out;
}

}  // namespace brelvox::tui
