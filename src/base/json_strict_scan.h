#pragma once
// A strict single pass over JSON text: exactly one value, no object with the
// same member name twice (names compared after unescaping, byte for byte;
// each object has its own set), nothing after the value but white space.
//
// It only checks; reading the value is parse()'s job. The walk keeps its own
// stack, so any nesting the input can hold is walked without recursion.
// Errors carry a StrictScanFault detail so that callers tell a syntax error,
// an input cut short, a repeated name and a trailing value apart without
// reading texts.

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace brelvox::json {

struct StrictScanFault {
  enum class Kind {
    Syntax,        // malformed JSON: "invalid character 'x' after array element"
    EndOfInput,    // "unexpected end of JSON input"
    DuplicateKey,  // "duplicate field \"items\""
    Trailing,      // "trailing JSON value"
  };
  Kind kind;
  std::size_t offset;  // byte offset of the offending character (the text's size at its end)
};

Status scan_strict(std::string_view text);

}  // namespace brelvox::json
