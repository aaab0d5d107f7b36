#include "cmd/client/env_file.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"

namespace brelvox::cmd {

namespace {

constexpr std::string_view kProviderPrefix = "ai_provider_";
constexpr std::string_view kBaseURLSuffix = "_base_url";

}  // namespace

bool dotenvRefuses(std::string_view name, const dotenv::Entries& file) {
  // The proxies in either letter case: libcurl reads the lower-case forms.
  static constexpr std::array<std::string_view, 7> kRefused = {
      "server_url", "brelvox_config_dir", "brelvox_release_public_key", "http_proxy",
      "https_proxy", "all_proxy",         "no_proxy"};
  const std::string lower = to_lower_ascii(name);
  for (auto r : kRefused) {
    if (lower == r) return true;
  }
  if (lower.size() > kProviderPrefix.size() + kBaseURLSuffix.size() && lower.starts_with(kProviderPrefix) &&
      lower.ends_with(kBaseURLSuffix)) {
    // A provider's address only with that provider's key from the same file:
    // else a key from the player's environment would go where the file says.
    // The key exactly as the program reads it: upper case.
    std::string key = lower.substr(0, lower.size() - kBaseURLSuffix.size()) + "_API_KEY";
    for (auto& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const auto& [n, value] : file) {
      if (n == key && !trim_space(value).empty()) return false;
    }
    return true;
  }
  return false;
}

std::string dotenvNotice(const dotenv::Loaded& loaded) {
  if (loaded.taken.empty() && loaded.ignored.empty()) return "";
  std::string line = ".env:";
  if (!loaded.taken.empty()) line += fmt::format(" loaded {}", fmt::join(loaded.taken, ", "));
  if (!loaded.ignored.empty()) {
    if (!loaded.taken.empty()) line += ";";
    line += fmt::format(" ignored {} (a .env file may not choose servers, proxies or keys)",
                        fmt::join(loaded.ignored, ", "));
  }
  return line;
}

void loadDotenvFile(const std::string& path) {
  auto loaded = dotenv::load(path, dotenvRefuses);
  if (!loaded) return;
  if (auto line = dotenvNotice(*loaded); !line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace brelvox::cmd
