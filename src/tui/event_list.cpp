#include "tui/event_list.h"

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

std::string padEventListKind(std::string_view kind) {
  std::string out(kind);
  const int w = ui::width(out);
  if (w < kKindWidth) out.append(static_cast<std::size_t>(kKindWidth - w), ' ');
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
  std::int64_t pos = 0;
  for (const auto& item : items) {
    ++pos;
    const std::int64_t number = item.Index > 0 ? item.Index : pos;
    const std::string num = st.index.render(fmt::format("{}", number));
    const std::string kind = terminalSafeText(item.Kind, false);
    const std::string summary = terminalSafeText(item.Summary, false);
    if (item.Filtered) {
      out += fmt::format("  {} {} {} {} {}\n", num, st.dim.render("○"), st.dim.render(padEventListKind(kind)),
                         st.tag.render("filtered"), st.dim.render(summary));
    } else {
      const ui::Color c{eventListKindColor(item.Kind)};
      out += fmt::format("  {} {} {} {}\n", num, ui::Style().foreground(c).render("●"),
                         st.kind.foreground(c).render(kind), st.summary.render(summary));
    }
  }
  return out;
}

}  // namespace brelvox::tui
