#pragma once
// The login a player stored by signing in, written where the client run by
// an end-to-end test (with HOME set to `home`) looks for it.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/time.h"
#include "client/credentials.h"

namespace brelvox::test {

// Issued by `server` to "ada", valid for an hour; the profile's own file when
// a profile is named.
inline void storeLogin(const std::filesystem::path& home, const std::string& server,
                       const std::string& profile = "") {
  const std::filesystem::path cfg = home / ".brelvox";
  std::filesystem::create_directories(cfg);
  ::chmod(cfg.c_str(), 0700);
  client::Credentials c{.server_url = server,
                        .token = "tok-e2e",
                        .expires_at = Time::now().add(std::chrono::hours(1)),
                        .username = "ada"};
  const std::filesystem::path file = cfg / (profile.empty() ? "credentials.json" : "credentials-" + profile + ".json");
  std::ofstream(file) << client::EncodeCredentials(c);
  ::chmod(file.c_str(), 0600);
}

}  // namespace brelvox::test
