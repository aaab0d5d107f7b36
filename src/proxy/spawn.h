#pragma once
// Starts a coroutine of the proxy on its own. Nothing in the proxy throws by
// design; an exception that still escapes one is reported as unhandled,
// naming it, and then on_throw closes what it served. on_throw also holds
// what the coroutine needs alive until it ends.

#include <exception>
#include <utility>  // before Asio: Boost 1.74's coroutines need it with GCC 12

#include <boost/asio/co_spawn.hpp>

#include "base/unhandled.h"
#include "proxy/task.h"

namespace brelvox::proxy {

template <class Executor, class OnThrow>
void Spawn(const Executor& ex, Task<void> task, const char* what, OnThrow on_throw) {
  boost::asio::co_spawn(ex, std::move(task),
                        [what, on_throw = std::move(on_throw)](std::exception_ptr e) mutable {
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (...) {
                            report_unhandled(what);
                          }
                          on_throw();
                        });
}

}  // namespace brelvox::proxy
