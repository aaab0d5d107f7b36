// The shapes of the stage answers as an independent validator reads them:
// ajv (pinned in tests/peers) compiles the answer schemas in strict mode and
// judges a corpus of sample answers; our decoders must give every answer the
// same verdict. The corpus holds only answers whose verdict is decided by
// shape (types, required members), where the two readers must agree; our
// decoder's further rules (bounds, vocabularies, ignored extra members) are
// covered by the decoding tests.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "reviewcontract/model_response.h"

namespace brelvox::reviewcontract {
namespace {

namespace fs = std::filesystem;

const std::string kPeers = std::string(BRELVOX_SOURCE_DIR) + "/tests/peers";
const std::string kTestdata = std::string(BRELVOX_SOURCE_DIR) + "/tests/reviewcontract/testdata";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whole, by rename: other test processes may read the same files.
void write_file(const std::string& path, const std::string& data) {
  const std::string tmp = path + "." + std::to_string(::getpid());
  std::ofstream(tmp, std::ios::binary) << data;
  fs::rename(tmp, path);
}

std::string peers_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : exe.parent_path()).string() + "/peers";
}

Result<ProcessOutput> run(std::vector<std::string> argv, std::chrono::seconds limit) {
  auto [ctx, cancel] = with_timeout(Context::background(), limit);
  auto out = run_capture(ctx, ProcessSpec{.argv = std::move(argv), .err = Stdio::pipe()});
  cancel();
  return out;
}

// The pinned packages, installed once per build directory under a file lock.
Status install_peers(const std::string& dir) {
  fs::create_directories(dir);
  int lock = ::open((dir + "/.install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return failf("cannot lock {}", dir);
  }
  const std::string manifest = read_file(kPeers + "/package.json");
  const std::string lockfile = read_file(kPeers + "/package-lock.json");
  const std::string stamp = manifest + "\n--\n" + lockfile;
  Status st{};
  if (!fs::exists(dir + "/node_modules") || read_file(dir + "/.installed") != stamp) {
    write_file(dir + "/package.json", manifest);
    write_file(dir + "/package-lock.json", lockfile);
    auto r = run({"npm", "ci", "--prefix", dir, "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel", "error"},
                 std::chrono::seconds(600));
    if (!r) {
      st = fail(r.error());
    } else if (r->exit_code != 0) {
      st = failf("npm ci exited {}: {}", r->exit_code, r->err);
    } else {
      write_file(dir + "/.installed", stamp);
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return st;
}

Result<bool> our_verdict(const std::string& stage, const std::string& answer) {
  if (stage == "extraction") return DecodeModelExtraction(answer).has_value();
  if (stage == "relation_batch") return DecodeModelRelationBatch(answer).has_value();
  if (stage == "verification") return DecodeModelVerification(answer).has_value();
  if (stage == "aggregation") return DecodeModelAggregation(answer).has_value();
  return failf("unknown stage {}", stage);
}

TEST(AnswerShapesPeer, AjvAndOurDecodersAgree) {
  if (!look_path("node")) GTEST_SKIP() << "node is not installed: the ajv peer test is skipped";
  ASSERT_TRUE(look_path("npm").has_value()) << "npm is not installed (node is): cannot install the pinned ajv";
  const std::string dir = peers_dir();
  auto installed = install_peers(dir);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  // The script must sit next to node_modules for its import to resolve.
  write_file(dir + "/ajv_validate.mjs", read_file(kPeers + "/ajv_validate.mjs"));

  const std::string corpus_path = kTestdata + "/answer_corpus.json";
  auto out = run({"env", "NODE_NO_WARNINGS=1", "node", dir + "/ajv_validate.mjs", kTestdata, corpus_path},
                 std::chrono::seconds(120));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  auto ajv = json::parse(out->out);
  ASSERT_TRUE(ajv.has_value()) << ajv.error().text();
  auto corpus = json::parse(read_file(corpus_path));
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
