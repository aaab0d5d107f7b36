#include "protocol/submission_file.h"

namespace brelvox::protocol {

void write_submission_file(json::Writer& w, const SubmissionFile& f) {
  w.begin_object();
  w.member("filename", f.filename);
  w.member("content", f.content);
  w.end_object();
}

Result<SubmissionFile> read_submission_file(const json::Value& v, const std::string& path) {
  auto r = json::ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  SubmissionFile f;
  if (auto st = r->get("filename", f.filename); !st) return fail(st.error());
  if (auto st = r->get("content", f.content); !st) return fail(st.error());
  return f;
}

Result<std::vector<SubmissionFile>> read_submission_files(const json::Value& v, const std::string& path) {
  std::vector<SubmissionFile> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return failf("{}: expected array", path);
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto f = read_submission_file(v[i], json::index_path(path, i));
    if (!f) return fail(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace brelvox::protocol
