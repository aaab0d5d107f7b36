#include "support/http_wire.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <exception>

#include "base/text.h"

namespace brelvox::test {

namespace http = boost::beast::http;

ReceivedRequest to_received(const http::request<http::string_body>& msg) {
  ReceivedRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = msg.body();
  return req;
}

std::string reply_head(int status, const Headers& headers) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                 std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
  for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
  return head;
}

Reply answer(const std::function<Reply(const ReceivedRequest&)>& handler, const ReceivedRequest& req,
             std::string missing_text) {
  try {
    return handler ? handler(req) : Reply::text(404, std::move(missing_text));
  } catch (const std::exception& e) {
    return Reply::text(500, fmt::format("handler threw: {}\n", e.what()));
  }
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equal_fold_ascii(k, name)) return true;
  }
  return false;
}

}  // namespace brelvox::test
