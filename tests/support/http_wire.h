#pragma once
// The HTTP/1.1 pieces the fake servers write and read alike.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "support/local_http_server.h"

namespace brelvox::test {

// A request as the fakes record it: method, target, headers in order, body.
ReceivedRequest to_received(const boost::beast::http::request<boost::beast::http::string_body>& msg);

// "HTTP/1.1 <status> <reason>\r\n" followed by a line for each header.
std::string reply_head(int status, const Headers& headers);

// What the handler answers: a 404 with missing_text when there is none, a
// 500 naming the exception when it throws.
Reply answer(const std::function<Reply(const ReceivedRequest&)>& handler, const ReceivedRequest& req,
             std::string missing_text);

// A header of that name is there (ASCII case-insensitive).
bool has_header(const Headers& headers, std::string_view name);

}  // namespace brelvox::test
