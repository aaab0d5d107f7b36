#pragma once
// The regular expressions of the classifiers, compiled once, and the few ways
// they are applied. Patterns work on bytes: every delimiter they look for is
// ASCII, so a match never splits a UTF-8 sequence, and invalid UTF-8 in an
// agent's text is matched like any other character instead of stopping a
// match.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"

namespace brelvox::eventparser {

struct Patterns {
  Patterns();
  // The first pattern that did not compile, as an error naming it.
  Status check() const;

  RE2 systemReminderRe;
  RE2 skillTagRe;
  RE2 commandMessageRe;
  RE2 userRequestRe;
  RE2 agentsMdHeaderRe;
  RE2 instructionsBlockRe;
  RE2 envContextBlockRe;
  RE2 codexSkillBlockRe;
  RE2 codexSkillNameRe;
  RE2 opencodeHeaderRe;
  RE2 opencodeContextBlockRe;
  // The identifier rule of observed runs ("/" allowed, as for run metadata).
  RE2 safeObservedIdentifier;
};

struct PatternMatch {
  std::string_view whole;
  std::string_view group;  // the first capture; empty when the pattern has none
};

// Every match, left to right, without overlaps.
std::vector<PatternMatch> findAll(const RE2& re, std::string_view text);
// The same without the groups.
std::vector<PatternMatch> findMatches(const RE2& re, std::string_view text);
std::optional<PatternMatch> findFirst(const RE2& re, std::string_view text);
// text without any of its matches.
std::string removeAll(const RE2& re, std::string_view text);
// text without the matches found in it (left to right, without overlaps).
std::string removeMatches(std::string_view text, const std::vector<PatternMatch>& matches);

// The matches of a pattern of the form "<open>\s*(.*?)\s*<close>" (with
// "(?s)"), each group taken as the text between the two tags without the
// blanks "\s" stands for at either end: what the capture holds, since the
// first "\s*" takes every leading blank and the lazy group leaves the
// trailing ones to the second. The engine's own capture of a long block
// costs a hundred times more than finding it.
std::vector<PatternMatch> findAllBlocks(const RE2& re, std::string_view text, std::string_view open,
                                        std::string_view close, bool first_only = false);

}  // namespace brelvox::eventparser
