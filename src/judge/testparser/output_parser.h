#pragma once
// The test-output parsers and their registry. A parser reads the text output
// of one kind of test run into the target it was made for; the registry
// holds one factory per parser kind, in registration order.
//
// Nothing is registered until RegisterBuiltinParsers is called (once, at
// start-up): the gotest parser, then the k6 parser.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "judge/testparser/parsed_output.h"

namespace brelvox::judge::testparser {

class OutputParser {
 public:
  virtual ~OutputParser() = default;
  // Whether the output looks like this parser's format.
  virtual bool CanParse(std::string_view output) const = 0;
  virtual std::string Name() const = 0;
  // Fills the parser's target; a later Parse replaces what an earlier one
  // wrote. Any text is accepted.
  virtual Status Parse(std::string_view output) = 0;
};

// Makes a parser bound to a target, which must outlive it.
using ParserFactory = std::function<std::unique_ptr<OutputParser>(ParsedOutput&)>;

// Appends a factory to the registry.
void Register(ParserFactory factory);
// Registers the gotest and then the k6 parser; later calls do nothing.
void RegisterBuiltinParsers();
// One parser per registered factory, in registration order, each bound to
// `out`.
std::vector<std::unique_ptr<OutputParser>> NewParsers(ParsedOutput& out);

}  // namespace brelvox::judge::testparser
