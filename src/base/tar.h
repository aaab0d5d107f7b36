#pragma once
// Tar streams (POSIX ustar and pax, with GNU long names read): a writer of
// reproducible archives and a reader over any ByteSource.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gzip.h"

namespace brelvox {

// Writes members into a string. Regular files: mode 0644, owner and group 0
// with empty names, time 0, in ustar, preceded by a pax header (a path record)
// only when the name is longer than 100 bytes or not plain ASCII. No record
// padding after the two end blocks.
class TarWriter {
 public:
  // A directory member in plain ustar: mode 0755, size 0, time 0. The name
  // should end in "/" and fit the ustar name field.
  Status add_directory(std::string_view name);
  void add_file(std::string_view name, std::string_view data);
  // The two zero blocks that end the archive; the bytes written so far.
  std::string finish();

 private:
  std::string out_;
};

// A member as read.
struct TarHeader {
  std::string name;  // after pax "path" and GNU long names
  char type = '0';   // '0' (or NUL) file, '5' directory, 'g' pax global header, ...
  std::int64_t size = 0;  // may be negative when the header says so
  bool sparse = false;    // GNU sparse (type 'S' or pax GNU.sparse records)
};

// The reader's faults, found with is().
inline const Sentinel ErrTarHeader{"tar: invalid header"};
inline const Sentinel ErrTarTruncated{"tar: unexpected end of archive"};

class TarReader {
 public:
  explicit TarReader(ByteSource& src) : src_(src) {}

  // The next member, or false at the end of the archive (two zero blocks, or
  // the end of the source on a block boundary). Skips what is left of the
  // current member's data. Pax extended headers and GNU long names (each
  // capped at 1 MiB) apply to the member they precede; a pax global header is
  // returned as a member of type 'g'. Errors of the source pass through.
  Result<bool> next(TarHeader& out);
  // Reads up to n bytes of the current member's data; 0 at its end.
  Result<std::size_t> read(char* buf, std::size_t n);

 private:
  Status read_full(char* buf, std::size_t n);
  Status skip(std::uint64_t n);
  Result<std::string> read_extension(std::int64_t size);

  ByteSource& src_;
  std::uint64_t remaining_ = 0;  // data of the current member
  std::uint64_t padding_ = 0;    // zero bytes after it
  bool done_ = false;
};

}  // namespace brelvox
