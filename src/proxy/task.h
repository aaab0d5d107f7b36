#pragma once
// The proxy's network I/O runs as C++20 coroutines on its io_context: a
// connection, its exchanges, relays and upstream calls are one chain on one
// strand, so no thread waits for another on the way of a request.

// Boost 1.74's coroutine support needs <utility> before its headers with GCC 12.
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace brelvox::proxy {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace brelvox::proxy
