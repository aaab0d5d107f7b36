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
std::optional<PatternMatch> findFirst(const RE2& re, std::string_view text);
// text without any of its matches.
std::string removeAll(const RE2& re, std::string_view text);

}  // namespace brelvox::eventparser
