#pragma once
// Help texts that fit a terminal of 80 columns: CLI11 prints every text on
// one line however long it is, so a description past the edge breaks
// mid-word. Every command gets this formatter (a sub-command inherits its
// parent's when it is added).

#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

namespace brelvox::cmd {

inline constexpr int kHelpWidth = 80;

// Options' and sub-commands' descriptions wrap at word boundaries within
// their column; a command's own description and footer within the whole
// width.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override;
  std::string make_footer(const CLI::App* app) const override;
  std::string make_option_desc(const CLI::Option* opt) const override;
  std::string make_subcommand(const CLI::App* sub) const override;

 private:
  int column_text_width() const;
};

}  // namespace brelvox::cmd
