#pragma once
// Small helpers for reading files through descriptors, with the error texts
// every caller shares ("read <path>: <reason>").

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace brelvox {

// Reads fd to its end (EINTR retried). With max, stops as soon as more than
// max bytes have come: the result is then longer than max, for the caller to
// refuse. A failed read is sys_error("read", path, errno). fd stays open.
Result<std::string> read_to_end(int fd, std::string_view path, std::size_t max = std::string::npos);

// What open_regular refuses: "open <path>: not a regular file".
inline const Sentinel ErrNotRegularFile{"not a regular file"};

// A file that must be regular, opened for reading without waiting (a FIFO
// at its name does not block the open for a writer) and checked on the
// descriptor: a FIFO, device, socket or directory is ErrNotRegularFile, and
// so, without follow_links, is a symbolic link at the name. Any other
// failure is sys_error("open", path, errno), so ENOENT stays visible.
Result<UniqueFd> open_regular(const std::string& path, bool follow_links);

// The entry names of a directory but "." and "..", in byte order, so that
// walks see a tree the same way on every run. Fails with
// sys_error("open", dir, errno) or sys_error("readdirent", dir, errno).
Result<std::vector<std::string>> sorted_dir_names(const std::string& dir);

}  // namespace brelvox
