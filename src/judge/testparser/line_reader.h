#pragma once
// The lines of a text, split at "\n", as views into it; a text that ends
// with "\n" ends with an empty line, as a split does.

#include <cstddef>
#include <string_view>

namespace brelvox::judge::testparser {

class lineReader {
 public:
  explicit lineReader(std::string_view text) : text_(text) {}

  // The next line and the offset where it starts; false after the last.
  bool next(std::string_view& line, std::size_t& start) {
    if (done_) return false;
    start = pos_;
    const std::size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      line = text_.substr(pos_);
      done_ = true;
    } else {
      line = text_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
    }
    return true;
  }
  bool next(std::string_view& line) {
    std::size_t start = 0;
    return next(line, start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace brelvox::judge::testparser
