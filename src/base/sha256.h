#pragma once
// SHA-256 digests as lower-case hexadecimal text.

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace brelvox {

// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

// A digest fed piece by piece, for data that is never held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything fed so far; the hash starts over afterwards.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace brelvox
