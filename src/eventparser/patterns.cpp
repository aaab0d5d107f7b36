#include "eventparser/patterns.h"

namespace brelvox::eventparser {
namespace {

RE2::Options byte_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

bool is_re2_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Calls fn(match) for each match from left to right; fn returns false to stop.
// With capture false the group is left empty and only the match is looked
// for, which the engine does far faster.
template <class Fn>
void each_match(const RE2& re, std::string_view text, Fn&& fn, bool capture = true) {
  const int groups = capture && re.NumberOfCapturingGroups() > 0 ? 2 : 1;
  re2::StringPiece found[2];
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, found, groups)) {
      break;
    }
    PatternMatch m{std::string_view(found[0].data(), found[0].size()), {}};
    if (groups == 2 && found[1].data()) m.group = std::string_view(found[1].data(), found[1].size());
    if (!fn(m)) break;
    const std::size_t end = static_cast<std::size_t>(found[0].data() - text.data()) + found[0].size();
    pos = found[0].empty() ? end + 1 : end;
  }
}

}  // namespace

Patterns::Patterns()
    : systemReminderRe(R"((?s)<system-reminder>\s*(.*?)\s*</system-reminder>)", byte_options()),
      skillTagRe(R"(<command-name>\s*([^<]+?)\s*</command-name>)", byte_options()),
      commandMessageRe(R"(<command-message>\s*([^<]+?)\s*</command-message>)", byte_options()),
      userRequestRe(R"((?s)<USER_REQUEST>\s*(.*?)\s*</USER_REQUEST>)", byte_options()),
      agentsMdHeaderRe(R"((?m)^# AGENTS\.md instructions for [^\n]*\n*)", byte_options()),
      instructionsBlockRe(R"((?s)<INSTRUCTIONS>.*?</INSTRUCTIONS>\s*)", byte_options()),
      envContextBlockRe(R"((?s)<environment_context>.*?</environment_context>\s*)", byte_options()),
      codexSkillBlockRe(R"((?s)<skill>.*?</skill>\s*)", byte_options()),
      codexSkillNameRe(R"((?s)<skill>\s*<name>\s*([^<]+?)\s*</name>)", byte_options()),
      opencodeHeaderRe(R"((?m)^# OPENCODE\.md instructions for [^\n]*\n*)", byte_options()),
      opencodeContextBlockRe(R"((?s)<context>.*?</context>\s*)", byte_options()),
      safeObservedIdentifier(R"(^[A-Za-z0-9][A-Za-z0-9._:/@+\-]{0,127}$)", byte_options()) {}

Status Patterns::check() const {
  for (const RE2* re : {&systemReminderRe, &skillTagRe, &commandMessageRe, &userRequestRe, &agentsMdHeaderRe,
                        &instructionsBlockRe, &envContextBlockRe, &codexSkillBlockRe, &codexSkillNameRe,
                        &opencodeHeaderRe, &opencodeContextBlockRe, &safeObservedIdentifier}) {
    if (!re->ok()) return failf("eventparser: pattern {}: {}", re->pattern(), re->error());
  }
  return {};
}

std::vector<PatternMatch> findAll(const RE2& re, std::string_view text) {
  std::vector<PatternMatch> out;
  each_match(re, text, [&](const PatternMatch& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::vector<PatternMatch> findMatches(const RE2& re, std::string_view text) {
  std::vector<PatternMatch> out;
  each_match(
      re, text,
      [&](const PatternMatch& m) {
        out.push_back(m);
        return true;
      },
      false);
  return out;
}

std::optional<PatternMatch> findFirst(const RE2& re, std::string_view text) {
  std::optional<PatternMatch> out;
  each_match(re, text, [&](const PatternMatch& m) {
    out = m;
    return false;
  });
  return out;
}

std::string removeAll(const RE2& re, std::string_view text) { return removeMatches(text, findMatches(re, text)); }

std::string removeMatches(std::string_view text, const std::vector<PatternMatch>& matches) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;  // text before this offset is already decided
  for (const PatternMatch& m : matches) {
    const std::size_t start = static_cast<std::size_t>(m.whole.data() - text.data());
    out.append(text.substr(kept, start - kept));
    kept = start + m.whole.size();
  }
  out.append(text.substr(kept));
  return out;
}

std::vector<PatternMatch> findAllBlocks(const RE2& re, std::string_view text, std::string_view open,
                                        std::string_view close, bool first_only) {
  std::vector<PatternMatch> out;
  each_match(
      re, text,
      [&](const PatternMatch& found) {
        PatternMatch m{found.whole, found.whole.substr(open.size(), found.whole.size() - open.size() - close.size())};
        while (!m.group.empty() && is_re2_space(m.group.front())) m.group.remove_prefix(1);
        while (!m.group.empty() && is_re2_space(m.group.back())) m.group.remove_suffix(1);
        out.push_back(m);
        return !first_only;
      },
      false);
  return out;
}

}  // namespace brelvox::eventparser
