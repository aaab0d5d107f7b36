#include "judge/structured_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentmanifest/log_capture.h"
#include "base/json.h"
#include "support/fake_chat_server.h"
#include "support/node_peers.h"
#include "taskgen/provider_error.h"
#include "support/build_paths.h"
#include "support/tool_skip.h"

namespace brelvox::judge {
namespace {

// Records every call; answers with a fixed result.
struct Call {
  std::string operation;  // "plain" or "schema"
  std::string system, user, schemaName, schema;
  std::int64_t maxTokens = 0;
};

class PlainClient : public reviewJSONClient {
 public:
  taskgen::ChatResult ChatJSONOnceWithUsage(const Context&, std::string_view system, std::string_view user,
                                            std::int64_t maxTokens) const override {
    record({"plain", std::string(system), std::string(user), "", "", maxTokens});
    return answer;
  }
  taskgen::ChatResult ChatJSONWithUsage(const Context&, std::string_view, std::string_view,
                                        std::int64_t) const override {
    Call c;
    c.operation = "retrying";
    record(c);
    return answer;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  taskgen::ChatResult answer{.content = "{\"items\":[]}", .usage = {10, 0, 5}, .usageKnown = true, .error = {}};

 protected:
  void record(Call c) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

class SchemaClient : public PlainClient, public structuredReviewJSONClient {
 public:
  taskgen::ChatResult ChatJSONSchemaOnceWithUsage(const Context&, std::string_view system, std::string_view user,
                                                  std::int64_t maxTokens, std::string_view name,
                                                  std::string_view schema) const override {
    record({"schema", std::string(system), std::string(user), std::string(name), std::string(schema), maxTokens});
    return answer;
  }
};

reviewCandidate candidate(std::shared_ptr<const reviewJSONClient> client, std::string mode) {
  return reviewCandidate{.name = "acme", .model = "m1", .endpointID = "sha256:x", .responseMode = std::move(mode),
                         .capabilities = {"structured_outputs"}, .client = std::move(client)};
}

v2ReviewExtractionPrompt prompt(std::string schemaName = "", std::string schema = "") {
  return v2ReviewExtractionPrompt{.System = "sys", .User = "{\"u\":1}", .Estimate = {},
                                  .SchemaName = std::move(schemaName), .StructuredSchema = std::move(schema)};
}

TEST(StructuredOutput, ModesAndSchemaChoice) {
  const auto batch = prompt(std::string(ReviewRelationBatchSchemaName), std::string(reviewRelationBatchSchema()));
  struct Case {
    std::string name, mode, stage;
    v2ReviewExtractionPrompt prompt;
    std::string operation, schemaName;
    std::string_view schema;
  } cases[] = {
      {"plain mode ignores a prompt schema", "json_object", "relation", batch, "plain", "", ""},
      {"an unknown mode is plain", "JSON_SCHEMA", "extraction", prompt(), "plain", "", ""},
      {"extraction", "json_schema", "extraction", prompt(), "schema", "review_extraction_v1", reviewExtractionSchema()},
      {"relation uses the extraction document", "json_schema", "relation", prompt(), "schema", "review_relation_v1",
       reviewExtractionSchema()},
      {"a relation batch prompt brings its own", "json_schema", "relation", batch, "schema",
       "review_relation_batch_v1", reviewRelationBatchSchema()},
      {"a name without a document is ignored", "json_schema", "verification", prompt("custom", ""), "schema",
       "review_verification_v1", reviewVerificationSchema()},
      {"aggregation", "json_schema", "aggregation", prompt(), "schema", "review_aggregation_v1",
       reviewAggregationSchema()},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<SchemaClient>();
    auto out = callV2ReviewCandidate(Context::background(), candidate(client, c.mode), c.stage, c.prompt, 512);
    EXPECT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(out.content, "{\"items\":[]}") << c.name;
    EXPECT_EQ(out.usage, (taskgen::ChatUsage{10, 0, 5})) << c.name;
    auto calls = client->calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].operation, c.operation) << c.name;
    EXPECT_EQ(calls[0].schemaName, c.schemaName) << c.name;
    EXPECT_EQ(calls[0].schema, c.schema) << c.name;
    EXPECT_EQ(calls[0].system, "sys");
    EXPECT_EQ(calls[0].maxTokens, 512);
  }
}

TEST(StructuredOutput, SetUpFaultsMakeNoCall) {
  agentmanifest::test_support::ScopedLogCapture logs;
  // An unknown stage, even with a prompt schema of its own.
  auto schemaClient = std::make_shared<SchemaClient>();
  auto out = callV2ReviewCandidate(Context::background(), candidate(schemaClient, "json_schema"), "summary",
                                   prompt("review_relation_batch_v1", "{}"), 0);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(taskgen::ProviderErrorClass(*out.error), "validation");
  EXPECT_EQ(taskgen::ProviderErrorOperation(*out.error), "structured output schema");
  EXPECT_TRUE(out.content.empty());
  EXPECT_FALSE(out.usageKnown);
  EXPECT_TRUE(schemaClient->calls().empty());

  // A client without the schema call.
  auto plainClient = std::make_shared<PlainClient>();
  out = callV2ReviewCandidate(Context::background(), candidate(plainClient, "json_schema"), "extraction", prompt(), 0);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(taskgen::ProviderErrorClass(*out.error), "validation");
  EXPECT_EQ(taskgen::ProviderErrorOperation(*out.error), "structured output client");
  EXPECT_FALSE(taskgen::ProviderErrorPermanent(*out.error));
  EXPECT_TRUE(plainClient->calls().empty());
}

TEST(StructuredOutput, AFailedStructuredCallIsNotRetriedPlain) {
  agentmanifest::test_support::ScopedLogCapture logs;
  auto client = std::make_shared<SchemaClient>();
  client->answer = taskgen::ChatResult{.content = "", .usage = {7, 0, 0}, .usageKnown = true,
                                       .error = taskgen::newProviderHTTPError("chat completion", 400)};
  auto out = callV2ReviewCandidate(Context::background(), candidate(client, "json_schema"), "extraction", prompt(), 0);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(taskgen::ProviderErrorClass(*out.error), "http");
  EXPECT_EQ(out.usage.PromptTokens, 7);
  auto calls = client->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "schema");
  auto warnings = logs->with_message("declared structured output capability failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].line.find("error_class=http"), std::string::npos) << warnings[0].line;
  EXPECT_NE(warnings[0].line.find("stage=extraction"), std::string::npos) << warnings[0].line;
}

TEST(StructuredOutput, TheChatClientSendsTheSchema) {
  test::FakeChatServer server;
  server.set_default(test::ChatAnswer::content("{\"verdicts\":[]}"));
  auto client = taskgen::NewClientWithBaseURL("key", "model-x", server.base_url());
  ASSERT_TRUE(client) << client.error().text();
  auto shared = std::make_shared<taskgen::Client>(*client);
  auto out = callV2ReviewCandidate(Context::background(), candidate(shared, "json_schema"), "verification",
                                   prompt(), 256);
  ASSERT_TRUE(out.ok()) << out.error->text();
  EXPECT_EQ(out.content, "{\"verdicts\":[]}");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::json::parse(requests[0].body);
  const auto& format = body["response_format"];
  EXPECT_EQ(format["type"], "json_schema");
  EXPECT_EQ(format["json_schema"]["name"], "review_verification_v1");
  EXPECT_EQ(format["json_schema"]["strict"], true);
  EXPECT_EQ(format["json_schema"]["schema"], nlohmann::json::parse(reviewVerificationSchema()));
}

// ajv compiles the four documents in strict mode and reads the sample answers
// of the stage answer formats as our decoders do: the schemas demand the
// shapes the decoders accept, no more and no less.
TEST(StructuredOutputPeer, AjvAcceptsTheSchemas) {
  if (!look_path("node")) BRELVOX_SKIP_WITHOUT_TOOL("node is not installed: the ajv peer test is skipped");
  ASSERT_TRUE(look_path("npm").has_value()) << "npm is not installed (node is): cannot install the pinned ajv";
  const std::string dir = test::peers_dir();
  auto installed = test::install_node_peers(dir);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  test::write_peer_file(dir + "/ajv_validate.mjs", test::read_peer_file(test::kPeerSources + "/ajv_validate.mjs"));

  const std::string schemas = dir + "/review_schemas." + std::to_string(::getpid());
  std::filesystem::create_directories(schemas);
  const std::pair<std::string, std::string_view> documents[] = {{"extraction", reviewExtractionSchema()},
                                                               {"relation_batch", reviewRelationBatchSchema()},
                                                               {"verification", reviewVerificationSchema()},
                                                               {"aggregation", reviewAggregationSchema()}};
  for (const auto& [stage, doc] : documents) {
    test::write_peer_file(schemas + "/schema_" + stage + ".json", std::string(doc));
  }
  const std::string corpusPath = std::string(brelvox::test::source_dir()) + "/tests/reviewcontract/testdata/answer_corpus.json";
  auto out = test::run_peer({"env", "NODE_NO_WARNINGS=1", "node", dir + "/ajv_validate.mjs", schemas, corpusPath},
                            std::chrono::seconds(120));
  std::filesystem::remove_all(schemas);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  auto ajv = nlohmann::json::parse(out->out);
  auto corpus = nlohmann::json::parse(test::read_peer_file(corpusPath));
  ASSERT_EQ(ajv.size(), corpus.size());
  std::set<std::string> stages;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    stages.insert(corpus[i]["stage"].get<std::string>());
    EXPECT_EQ(ajv[i]["valid"], corpus[i]["valid"]) << corpus[i]["name"] << ": " << ajv[i]["errors"].dump();
  }
  EXPECT_EQ(stages.size(), 4u) << "every schema was compiled";
}

}  // namespace
}  // namespace brelvox::judge
