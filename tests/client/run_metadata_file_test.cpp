#include "client/run_metadata_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brelvox::client {
namespace {

namespace fs = std::filesystem;

class RunMetadataFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("brelvox-runmeta-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(std::string_view text) {
    std::string path = (dir_ / "run.json").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  Result<RunMetadataConfig> load(std::string_view text) { return LoadRunMetadataConfig(write(text)); }

  fs::path dir_;
};

TEST_F(RunMetadataFile, LoadsAFullFile) {
  auto c = load(R"({
    "schema_version": 1,
    "provider": "anthropic",
    "model": "  claude-sonnet-4  ",
    "requested_effort": "high",
    "effective_effort": "medium",
    "available_skills": [{"name": "pdf", "version": "1.0"}, null],
    "available_mcp_servers": [{"name": "github"}],
    "available_tools": [],
    "sandbox_profile": "docker"
  })");
  // The null entry is an empty capability, which the identifier rule refuses.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "validate run metadata file: skills.name: value is required");

  c = load(R"({"Schema_Version":1,"provider":"anthropic","model":"  claude-sonnet-4  ",
              "available_skills":[{"name":"pdf","version":"1.0"}],"available_mcp_servers":[{"NAME":"github"}],
              "sandbox_profile":"docker"})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->schema_version, 1);
  EXPECT_EQ(c->model, "  claude-sonnet-4  ");  // trimmed when declared, not when read
  ASSERT_EQ(c->available_skills.size(), 1u);
  EXPECT_EQ(c->available_skills[0].name, "pdf");
  ASSERT_EQ(c->available_mcp_servers.size(), 1u);
  EXPECT_EQ(c->available_mcp_servers[0].name, "github");
  EXPECT_EQ(c->sandbox_profile, "docker");
}

TEST_F(RunMetadataFile, Refusals) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "decode run metadata file: EOF"},
      {"  \n", "decode run metadata file: EOF"},
      {R"({"schema_version":1)", "decode run metadata file: unexpected EOF"},
      {R"({"schema_version":1} {"schema_version":1})", "decode run metadata file: multiple JSON values are not allowed"},
      {R"({"schema_version":1} [])", "decode run metadata file: multiple JSON values are not allowed"},
      {R"({"schema_version":1} x)", "decode run metadata file: invalid JSON at byte 22"},
      {R"({"schema_version": secret-value})", "decode run metadata file: invalid JSON at byte 20"},
      // The first value's own faults come before anything after it.
      {R"({"schema_version":1,"x":1} {})", "decode run metadata file: unknown field \"x\""},
      {R"({"schema_version":"1"} x)", "decode run metadata file: field schema_version has an invalid type"},
      {R"({"schema_version":1,"extra":true})", "decode run metadata file: unknown field \"extra\""},
      {R"({"schema_version":1,"available_tools":[{"name":"x","vendor":"y"}]})",
       "decode run metadata file: available_tools[0]: unknown field \"vendor\""},
      {R"({"schema_version":"1"})", "decode run metadata file: field schema_version has an invalid type"},
      {R"({"schema_version":1.5})", "decode run metadata file: field schema_version has an invalid type"},
      {R"({"schema_version":1,"model":["a"]})", "decode run metadata file: field model has an invalid type"},
      {R"({"schema_version":1,"available_skills":{"name":"x"}})",
       "decode run metadata file: field available_skills has an invalid type"},
      {R"({"schema_version":1,"available_skills":[{"name":7}]})",
       "decode run metadata file: field available_skills.name has an invalid type"},
      {R"({"schema_version":1,"available_tools":[{"name":"x","version":false}]})",
       "decode run metadata file: field available_tools.version has an invalid type"},
      {"[1]", "decode run metadata file: the document has an invalid type"},
      {"{}", "run metadata schema_version: unsupported version 0"},
      {R"({"schema_version":2})", "run metadata schema_version: unsupported version 2"},
      {R"({"schema_version":1,"model":"two words"})",
       "validate run metadata file: model: identifier contains unsupported characters"},
      {R"({"schema_version":1,"sandbox_profile":"/abs/path"})",
       "validate run metadata file: sandbox_profile: absolute paths are not allowed"},
  };
  for (const auto& c : cases) {
    auto r = load(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
}

TEST_F(RunMetadataFile, SizeLimitAndUnreadableFiles) {
  std::string head = R"({"schema_version":1,"provider":"x"})";
  std::string exact = head + std::string(kMaxRunMetadataConfigBytes - head.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(load(exact));
  auto over = load(exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "run metadata file exceeds 65536 bytes");

  auto missing = LoadRunMetadataConfig((dir_ / "nope.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrRunMetadataUnreadable));
  EXPECT_EQ(missing.error().text(), "run metadata file is not readable");
  auto directory = LoadRunMetadataConfig(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(is(directory.error(), ErrRunMetadataUnreadable));
}

}  // namespace
}  // namespace brelvox::client
