#pragma once
// Console text for reports: a filter that makes untrusted text safe to print,
// and writers for headers, labelled fields, section titles and score bars in
// the sixteen console styles.
//
// Styles draw colour only when standard output is a colour terminal and
// NO_COLOR is not set (ui::default_profile()), whatever the text is written
// to. Each writer comes in two forms that produce the same text: one appends
// to a std::string, the other writes to a std::FILE* and ignores write errors.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/terminal_safe.h"
#include "ui/style.h"

namespace brelvox::client {

// The terminal-safe filter lives in base so that every package can use it.
using brelvox::stripANSI;
using brelvox::terminalSafeBounded;
using brelvox::terminalSafeText;

// The console styles (256-colour palette numbers). Defined inline so that
// they are ready before any other start-up code in a file that includes this.
inline const ui::Style styleTitle = ui::Style().bold().foreground("39");
inline const ui::Style styleRule = ui::Style().foreground("240");
inline const ui::Style styleStage = ui::Style().foreground("245").width(11);
inline const ui::Style styleOK = ui::Style().bold().foreground("42");
inline const ui::Style styleWarn = ui::Style().bold().foreground("214");
inline const ui::Style styleFail = ui::Style().bold().foreground("203");
inline const ui::Style styleDiagHead = ui::Style().bold().foreground("214");
inline const ui::Style styleDiag = ui::Style().foreground("250");
inline const ui::Style styleVerdictOK = ui::Style().bold().foreground("0").background("42").padding(0, 1);
inline const ui::Style styleVerdictFail = ui::Style().bold().foreground("0").background("203").padding(0, 1);
// Labels are padded to 14 cells and never wrapped: a longer one stays on its
// line, as wide as it is.
inline const ui::Style styleLabel = ui::Style().foreground("245").width(14).inline_();
inline const ui::Style styleValue = ui::Style().foreground("252");
inline const ui::Style styleSection = ui::Style().bold().foreground("39");
inline const ui::Style styleBullet = ui::Style().foreground("240");
inline const ui::Style styleHintCmd = ui::Style().foreground("141");
inline const ui::Style styleMuted = ui::Style().foreground("245");

// An empty line, "◆ " and the title in styleTitle, then a rule of 56 "─" in
// styleRule.
void uiHeader(std::string& out, std::string_view title);
void uiHeader(std::FILE* w, std::string_view title);

// "  <label> <value>\n", the label in styleLabel (padded to at least 14
// cells, on one line whatever its length), the value in styleValue.
void uiField(std::string& out, std::string_view label, std::string_view value);
void uiField(std::FILE* w, std::string_view label, std::string_view value);

// An empty line, then two blanks and the title in styleSection.
void uiSection(std::string& out, std::string_view title);
void uiSection(std::FILE* w, std::string_view title);

// Ten cells, "█" for each tenth of the score (0..100, halves rounded up) and
// "░" for the rest, in colour 42 from 80 up, 214 from 60 up, else 203. A score
// that is not a finite number draws as 0.
std::string scoreBar(double score);

}  // namespace brelvox::client
