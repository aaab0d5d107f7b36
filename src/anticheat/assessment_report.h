#pragma once
// An assessment as the player reads it: a few "Key: value" lines with every
// server text made safe for a terminal, or the record as indented JSON,
// kept as received.

#include <string>

#include "anticheat/assessment.h"
#include "base/error.h"

namespace brelvox::anticheat {

// "checked" or "plain".
std::string anticheatBadge(bool checked);

// Subject, Status and Badge lines; Verdict and Confidence when there is a
// verdict; Reasons when there are any; Summary when there is one.
std::string formatAnticheatAssessment(const AnticheatAssessment& a);
// The record with two-space indentation and a trailing line feed, members in
// the record's order, empty optional members left out.
std::string encodeAnticheatJSON(const AnticheatAssessment& a);

Status WriteAnticheatAssessment(int out, const AnticheatAssessment& a);
Status WriteAnticheatJSON(int out, const AnticheatAssessment& a);

}  // namespace brelvox::anticheat
