#pragma once
// The kinds of manual intervention a player reports during a match.

#include <string>
#include <string_view>

namespace brelvox::runmeta {

using InterventionKind = std::string;

inline constexpr std::string_view InterventionStop = "stop";
inline constexpr std::string_view InterventionResume = "resume";
inline constexpr std::string_view InterventionContinue = "continue";

}  // namespace brelvox::runmeta
