#pragma once
// One submitted file: its path relative to the submitted directory and its
// bytes in standard Base64 (with padding). Carried by match submissions and
// by match review inputs.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace brelvox::protocol {

struct SubmissionFile {
  std::string filename{};  // relative path, the client platform's separator
  std::string content{};   // standard Base64 with padding

  bool operator==(const SubmissionFile&) const = default;
};

// Writes {"filename":...,"content":...}; neither member is ever omitted.
void write_submission_file(json::Writer& w, const SubmissionFile& f);

// Reads one record (wrong types fail; unknown members are ignored).
Result<SubmissionFile> read_submission_file(const json::Value& v, const std::string& path);
Result<std::vector<SubmissionFile>> read_submission_files(const json::Value& v, const std::string& path);

}  // namespace brelvox::protocol
