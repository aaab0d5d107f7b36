#include "client/task_files.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/base64.h"
#include "logging/logging.h"
#include "safepath/contained_files.h"
#include "safepath/safe_path.h"

namespace brelvox::client {
namespace {

const logging::Logger& fileLog() {
  static const logging::Logger logger = logging::For("file_receiver");
  return logger;
}

}  // namespace

Status ReceiveFile(const protocol::FilePushMsg* push, const std::string& base_dir) {
  if (!push) return failf("file_receiver: nil file push message");
  const std::string& filename = push->filename;
  std::string rel = push->save_to.empty() ? filename : push->save_to;
  if (rel.empty()) return failf("file_receiver: message has no filename or save_to path");
  if (rel.back() == '/' && !filename.empty()) rel += filename;

  auto data = base64::decode(push->content);
  if (!data) return fail(wrap(data.error(), "file_receiver: failed to decode base64 content for {}", rel));

  auto resolved = safepath::Safe(base_dir, rel);
  if (!resolved) {
    return fail(Error::with_sentinel(fmt::format("file_receiver: {} (path={})", resolved.error().text(), rel),
                                     safepath::ErrTraversal));
  }

  // Safe() has kept the cleaned name inside base_dir; what is left is to keep
  // the file-system effects inside it as well.
  const std::filesystem::path inner(safepath::Clean(rel));
  const std::filesystem::path target(*resolved);
  std::filesystem::path write_to = target;
  if (inner != ".") {
    auto dir = safepath::MakeDirsUnder(base_dir, inner.parent_path(), 0755);
    if (!dir) {
      return fail(wrap(dir.error(), "file_receiver: failed to create directory {}", target.parent_path().string()));
    }
    write_to = *dir / inner.filename();
  }
  if (auto st = safepath::WriteFileNoFollow(write_to, *data, 0644); !st) {
    return fail(wrap(st.error(), "file_receiver: failed to write file {}", *resolved));
  }
  fileLog().debug("file received", {{"path", rel}, {"bytes", data->size()}});
  return {};
}

}  // namespace brelvox::client
