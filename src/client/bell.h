#pragma once
// The terminal bell that draws the player's attention to match events.

#include <string_view>

#include "base/error.h"

namespace brelvox::client {

// "0", "no", "off", "false" and "disabled" (blanks around and letter case
// ignored) turn the bell off; anything else, the empty text included, leaves
// it on.
bool BellEnabledFromEnvValue(std::string_view value);

// Whether the bell rings: false with --no-bell, else BRELVOX_BELL decides.
bool BellEnabled(bool no_bell_flag);

// One BEL byte to the console: "CONOUT$" on Windows when it opens, standard
// error otherwise.
Status writeBell();

// Rings unless muted; a failure is only logged (Debug, "orchestrator").
void ringBell(bool muted, std::string_view reason);

}  // namespace brelvox::client
