#pragma once
// One model-provider candidate of a review: who it is, how it is asked for
// JSON, and the client that asks.

#include <memory>
#include <string>
#include <vector>

#include "taskgen/chat_client.h"

namespace brelvox::judge {

// The plain calls every candidate's client offers, and the schema-constrained
// call that only a client of a "structured_outputs" provider is asked for.
using reviewJSONClient = taskgen::UsageJSONClient;
using structuredReviewJSONClient = taskgen::StructuredJSONClient;

inline constexpr std::string_view ReviewResponseModeJSONObject = "json_object";
inline constexpr std::string_view ReviewResponseModeJSONSchema = "json_schema";
inline constexpr std::string_view ReviewCapabilityStructuredOutputs = "structured_outputs";

struct reviewCandidate {
  std::string name;  // the provider name
  std::string model;
  std::string endpointID;
  std::string responseMode;  // "json_schema" or "json_object"
  std::vector<std::string> capabilities;
  // Shared by the threads of a stage; may also implement
  // structuredReviewJSONClient.
  std::shared_ptr<const reviewJSONClient> client;
};

}  // namespace brelvox::judge
