#pragma once
// Secrets in URLs: the query values named key, api_key, access_token and
// token (any letter case) are replaced before a URL reaches a log record or
// an event text.

#include <string>
#include <string_view>

namespace brelvox::proxy {

inline constexpr std::string_view kRedacted = "REDACTED";

// The URL (absolute, or a path with a query) with secret query values
// replaced by kRedacted.
std::string redactURL(std::string_view url);
// A raw query with secret values replaced.
std::string redactQuery(std::string_view raw_query);

}  // namespace brelvox::proxy
