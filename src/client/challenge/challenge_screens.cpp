#include "client/challenge/challenge_screens.h"

#include <algorithm>

#include "base/terminal_safe.h"
#include "base/text.h"
#include "challenge/validation.h"
#include "runmeta/declared_environment.h"
#include "ui/key.h"
#include "ui/layout.h"

namespace brelvox::client {

namespace {

constexpr int kMaxSelectorHeight = 22;
constexpr std::string_view kSelectHelp = "Up/Down or j/k navigate · Enter select · Esc cancel";
constexpr std::string_view kNoteTitle = "Add a public participant note? (optional)";
constexpr std::string_view kNoteWarning = "Public and self-reported. Do not include secrets.";
constexpr std::string_view kNoteHelp = "Enter on empty skips · Ctrl+S submits · Esc cancels";
constexpr std::string_view kModelsTitle = "Which AI model or models were used?";
constexpr std::string_view kModelsHelp = "Separate multiple models with commas · Enter continue · Esc cancel";

ui::Style accentBold() { return ui::Style().bold().foreground(challengeAccentColor); }
ui::Style muted() { return ui::Style().foreground(challengeMutedColor); }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string truncateChallengeSelectText(std::string_view text, int cells) {
  if (cells <= 0) return {};
  return ui::truncate(text, cells);
}

int challengeSelectorHeight(int rows) { return std::min(2 * rows + 5, kMaxSelectorHeight); }

Result<challengeSelectModel> newChallengeSelectModel(std::string title, std::vector<challengeSelectOption> options) {
  if (options.empty()) return failf("no options are available for {}", to_lower_unicode(title));
  challengeSelectModel m;
  m.title = std::move(title);
  m.height = challengeSelectorHeight(static_cast<int>(options.size()));
  m.options = std::move(options);
  return m;
}

int challengeSelectModel::visibleOptionCount() const {
  const int rows = static_cast<int>(options.size());
  return std::clamp((height - 5) / 2, 1, std::max(rows, 1));
}

ui::Cmd challengeSelectModel::update(const ui::Msg& msg) {
  if (const auto* ws = ui::msg_as<ui::WindowSizeMsg>(msg)) {
    width = std::min(ws->width, 80);
    height = std::min(challengeSelectorHeight(static_cast<int>(options.size())), ws->height);
    return nullptr;
  }
  const auto* k = ui::msg_as<ui::KeyMsg>(msg);
  if (k == nullptr || chosen || canceled) return nullptr;
  const std::string key = k->str();
  const int last = static_cast<int>(options.size()) - 1;
  const int page = visibleOptionCount();
  if (key == "up" || key == "k") {
    cursor = std::max(cursor - 1, 0);
  } else if (key == "down" || key == "j") {
    cursor = std::min(cursor + 1, last);
  } else if (key == "pgup") {
    cursor = std::max(cursor - page, 0);
  } else if (key == "pgdown") {
    cursor = std::min(cursor + page, last);
  } else if (key == "home" || key == "g") {
    cursor = 0;
  } else if (key == "end" || key == "G") {
    cursor = last;
  } else if (key == "enter") {
    selectedValue = options[static_cast<std::size_t>(cursor)].value;
    chosen = true;
    return ui::quit();
  } else if (key == "esc" || key == "q" || key == "ctrl+c") {
    canceled = true;
    return ui::quit();
  }
  return nullptr;
}

std::string challengeSelectModel::view() const {
  if (chosen || canceled) return {};
  const int content = std::max(width - 4, 1);
  const int visible = visibleOptionCount();
  const int rows = static_cast<int>(options.size());
  const int end = std::min(std::max(cursor + 1, visible), rows);
  const int start = std::max(end - visible, 0);
  const ui::Style accent = accentBold();
  const ui::Style dim = muted();

  std::vector<std::string> lines;
  lines.push_back(accent.render(truncateChallengeSelectText(terminalSafeText(title, false), content), profile));
  lines.emplace_back();
  for (int i = start; i < end; ++i) {
    const challengeSelectOption& o = options[static_cast<std::size_t>(i)];
    const std::string title_text = truncateChallengeSelectText(terminalSafeText(o.title, false), content - 2);
    const std::string desc = truncateChallengeSelectText(terminalSafeText(o.description, false), content - 2);
    if (i == cursor) {
      lines.push_back(accent.render("● ", profile) + accent.render(title_text, profile));
    } else {
      lines.push_back("  " + title_text);
    }
    lines.push_back("  " + dim.render(desc, profile));
  }
  lines.emplace_back();
  lines.push_back(dim.render(truncateChallengeSelectText(kSelectHelp, content), profile));
  return joinLines(lines);
}

challengeNoteInputModel newChallengeNoteInputModel() {
  challengeNoteInputModel m;
  m.input.placeholder = "Example: used high effort and Playwright";
  m.input.char_limit = 2000;
  m.input.set_width(72);
  m.input.set_height(5);
  (void)m.input.focus();
  return m;
}

ui::Cmd challengeNoteInputModel::update(const ui::Msg& msg) {
  if (const auto* ws = ui::msg_as<ui::WindowSizeMsg>(msg)) {
    width = std::min(ws->width, 88);
    input.set_width(std::max(width - 2, 20));
    return input.update(msg);
  }
  if (submitted || canceled) return nullptr;
  if (const auto* k = ui::msg_as<ui::KeyMsg>(msg)) {
    const std::string key = k->str();
    if (key == "esc" || key == "ctrl+c") {
      canceled = true;
      return ui::quit();
    }
    if (key == "enter" && trim_space(input.value()).empty()) {
      note.clear();
      submitted = true;
      return ui::quit();
    }
    if (key == "ctrl+s") {
      auto normalized = challenge::NormalizeSubmissionNote(input.value());
      if (!normalized) {
        validationError = normalized.error().text();
        return nullptr;
      }
      note = std::move(*normalized);
      validationError.clear();
      submitted = true;
      return ui::quit();
    }
  }
  return input.update(msg);
}

std::string challengeNoteInputModel::view() const {
  if (submitted || canceled) return {};
  const int content = std::max(width - 2, 1);
  std::vector<std::string> lines;
  lines.push_back(accentBold().render(truncateChallengeSelectText(kNoteTitle, content), profile));
  lines.push_back(
      ui::Style().foreground(challengeWarningColor).render(truncateChallengeSelectText(kNoteWarning, content), profile));
  lines.emplace_back();
  lines.push_back(input.view());
  if (!validationError.empty()) {
    lines.push_back(ui::Style()
                        .foreground(challengeErrorColor)
                        .render(truncateChallengeSelectText(terminalSafeText(validationError, false), content),
                                profile));
  }
  lines.push_back(muted().render(truncateChallengeSelectText(kNoteHelp, content), profile));
  return joinLines(lines);
}

challengeModelsInputModel newChallengeModelsInputModel() {
  challengeModelsInputModel m;
  m.input.prompt = "Models: ";
  m.input.placeholder = "gpt-5, claude-sonnet-4.5";
  m.input.char_limit = 2048;
  m.input.width = 64;
  (void)m.input.focus();
  return m;
}

ui::Cmd challengeModelsInputModel::update(const ui::Msg& msg) {
  if (const auto* ws = ui::msg_as<ui::WindowSizeMsg>(msg)) {
    width = std::min(ws->width, 80);
    input.width = std::max(width - 12, 12);
    return input.update(msg);
  }
  if (!models.empty() || canceled) return nullptr;
  if (const auto* k = ui::msg_as<ui::KeyMsg>(msg)) {
    const std::string key = k->str();
    if (key == "esc" || key == "ctrl+c") {
      canceled = true;
      return ui::quit();
    }
    if (key == "enter") {
      auto parsed = parseChallengeModelInput(input.value());
      if (!parsed) {
        validationError = parsed.error().text();
        return nullptr;
      }
      models = std::move(*parsed);
      validationError.clear();
      return ui::quit();
    }
  }
  return input.update(msg);
}

std::string challengeModelsInputModel::view() const {
  if (!models.empty() || canceled) return {};
  std::vector<std::string> lines;
  lines.push_back(accentBold().render(kModelsTitle, profile));
  lines.emplace_back();
  lines.push_back(input.view());
  if (!validationError.empty()) {
    lines.push_back(ui::Style()
                        .foreground(challengeErrorColor)
                        .render(truncateChallengeSelectText(terminalSafeText(validationError, false), width),
                                profile));
  }
  lines.push_back(muted().render(truncateChallengeSelectText(kModelsHelp, width), profile));
  return joinLines(lines);
}

Result<std::vector<std::string>> parseChallengeModelInput(std::string_view value) {
  runmeta::DeclaredEnvironment declared;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece =
        trim_space(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) declared.models.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (declared.models.empty()) return failf("enter at least one model");
  auto normalized = runmeta::NormalizeDeclared(declared);
  if (!normalized) return fail(wrap(normalized.error(), "invalid model list"));
  return std::move(normalized->models);
}

}  // namespace brelvox::client
