#pragma once
// An event's metadata, decoded once per classification. Each member keeps its
// JSON source text, so a number is read from its digits (a count too large
// for 64 bits, a fraction and an exponent stay apart) and is written back as
// it came.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brelvox::eventparser {

class Metadata {
 public:
  // Source text of each member, by exact name; of a name given twice, the
  // last one.
  using Members = std::map<std::string, std::string, std::less<>>;

  explicit Metadata(Members members) : members_(std::move(members)) {}

  // The member's JSON source text, or nullptr when there is none.
  const std::string* find(std::string_view key) const;
  const Members& members() const { return members_; }

  // One JSON object, keys in byte order, each value compacted from its source
  // text (numbers keep their digits).
  void write(json::Writer& w) const;

 private:
  Members members_;
};

// The first JSON value of raw as an object; none for an empty text, "{}",
// something that is not an object, an object without members, or text that
// does not decode. Whatever follows the first value is ignored.
std::optional<Metadata> parseMeta(std::string_view raw);

// One member of decoded metadata (none: every key absent).
// The member when it is a JSON text, else "".
std::string metaString(const std::optional<Metadata>& m, std::string_view key);
// The member when it is a JSON boolean, else false.
bool metaBool(const std::optional<Metadata>& m, std::string_view key);
// A whole number: 0 when absent, null, of another type, or written with a
// fraction or an exponent; the nearest 64-bit limit when out of range.
std::int64_t metaInt(const std::optional<Metadata>& m, std::string_view key);
// 0 when absent, the number when it is a whole 64-bit one, else -1 (null,
// another type, a fraction, an exponent, out of range): 0 says the key is
// missing, -1 that it is there but unusable.
std::int64_t metaInt64(const std::optional<Metadata>& m, std::string_view key);

}  // namespace brelvox::eventparser
