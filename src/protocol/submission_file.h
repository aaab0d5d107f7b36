#pragma once
// One submitted file: its path relative to the submitted directory and its
// bytes in standard Base64 (with padding). Carried by match submissions and
// by match review inputs.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"

namespace brelvox::protocol {

struct SubmissionFile {
  std::string filename{};  // relative path, the client platform's separator
  std::string content{};   // standard Base64 with padding

  bool operator==(const SubmissionFile&) const = default;
};

// {"filename":...,"content":...}; neither member is ever omitted. Reading
// ignores unknown members.
void fields(auto& io, json::RecordOf<SubmissionFile> auto& f) {
  io("filename", f.filename);
  io("content", f.content);
}

}  // namespace brelvox::protocol
