// The shapes of the stage answers as an independent validator reads them:
// ajv (pinned in tests/peers) compiles the answer schemas in strict mode and
// judges a corpus of sample answers; our decoders must give every answer the
// same verdict. The corpus holds only answers whose verdict is decided by
// shape (types, required members), where the two readers must agree; our
// decoder's further rules (bounds, vocabularies, ignored extra members) are
// covered by the decoding tests.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "reviewcontract/model_response.h"
#include "support/node_peers.h"
#include "support/build_paths.h"
#include "support/tool_skip.h"

namespace brelvox::reviewcontract {
namespace {

const std::string kTestdata = std::string(brelvox::test::source_dir()) + "/tests/reviewcontract/testdata";

using test::install_node_peers;
using test::kPeerSources;
using test::peers_dir;
using test::read_peer_file;
using test::run_peer;
using test::write_peer_file;

Result<bool> our_verdict(const std::string& stage, const std::string& answer) {
  if (stage == "extraction") return DecodeModelExtraction(answer).has_value();
  if (stage == "relation_batch") return DecodeModelRelationBatch(answer).has_value();
  if (stage == "verification") return DecodeModelVerification(answer).has_value();
  if (stage == "aggregation") return DecodeModelAggregation(answer).has_value();
  return failf("unknown stage {}", stage);
}

TEST(AnswerShapesPeer, AjvAndOurDecodersAgree) {
  if (!look_path("node")) BRELVOX_SKIP_WITHOUT_TOOL("node is not installed: the ajv peer test is skipped");
  ASSERT_TRUE(look_path("npm").has_value()) << "npm is not installed (node is): cannot install the pinned ajv";
  const std::string dir = peers_dir();
  auto installed = install_node_peers(dir);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  // The script must sit next to node_modules for its import to resolve.
  write_peer_file(dir + "/ajv_validate.mjs", read_peer_file(kPeerSources + "/ajv_validate.mjs"));

  const std::string corpus_path = kTestdata + "/answer_corpus.json";
  auto out = run_peer({"env", "NODE_NO_WARNINGS=1", "node", dir + "/ajv_validate.mjs", kTestdata, corpus_path},
                 std::chrono::seconds(120));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  auto ajv = json::parse(out->out);
  ASSERT_TRUE(ajv.has_value()) << ajv.error().text();
  auto corpus = json::parse(read_peer_file(corpus_path));
  ASSERT_TRUE(corpus.has_value()) << corpus.error().text();
  ASSERT_EQ(ajv->size(), corpus->size());

  int accepted = 0;
  for (std::size_t i = 0; i < corpus->size(); ++i) {
    const auto& c = (*corpus)[i];
    const std::string name = c["name"].get<std::string>();
    const bool want = c["valid"].get<bool>();
    EXPECT_EQ((*ajv)[i]["valid"].get<bool>(), want) << name << ": " << json::dump((*ajv)[i]["errors"]);
    auto ours = our_verdict(c["stage"].get<std::string>(), c["answer"].get<std::string>());
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    EXPECT_EQ(*ours, want) << name;
    accepted += want;
  }
  // Both verdicts occur, so agreement is not one reader accepting everything.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, static_cast<int>(corpus->size()));
}

}  // namespace
}  // namespace brelvox::reviewcontract
