#include "cmd/client/help_formatter.h"

#include "ui/layout.h"

namespace brelvox::cmd {
namespace {

// The text wrapped, its final line feed (which ends a section) kept.
std::string wrapBlock(std::string_view text, int width) {
  if (!text.ends_with('\n')) return ui::wrap(text, width);
  return ui::wrap(text.substr(0, text.size() - 1), width) + "\n";
}

}  // namespace

int HelpFormatter::column_text_width() const { return kHelpWidth - static_cast<int>(get_column_width()); }

std::string HelpFormatter::make_description(const CLI::App* app) const {
  return wrapBlock(CLI::Formatter::make_description(app), kHelpWidth);
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
  return wrapBlock(CLI::Formatter::make_footer(app), kHelpWidth);
}

std::string HelpFormatter::make_option_desc(const CLI::Option* opt) const {
  return ui::wrap(CLI::Formatter::make_option_desc(opt), column_text_width());
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
  std::stringstream out;
  CLI::detail::format_help(out, sub->get_display_name(true), ui::wrap(sub->get_description(), column_text_width()),
                           get_column_width());
  return out.str();
}

}  // namespace brelvox::cmd
