#pragma once
// The classifier of the "passive" agent type and of every type that has no
// classifier of its own: it knows every family's tools and takes the model,
// provider and counts of any kind of event.

#include <memory>

#include "eventparser/classifier_tables.h"
#include "eventparser/registry.h"

namespace brelvox::eventparser {

class PassthroughParser : public EventParser {
 public:
  explicit PassthroughParser(std::shared_ptr<const ClassifierTables> tables) : tables_(std::move(tables)) {}
  std::string AgentType() const override { return ""; }
  ParsedEvent Parse(const RawEvent& event) const override;

 private:
  std::shared_ptr<const ClassifierTables> tables_;
};

}  // namespace brelvox::eventparser
