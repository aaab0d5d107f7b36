#pragma once
// Runs a proxy task to its end from a thread outside the proxy's I/O: on a
// private io_context (tests, fuzz targets), or on a given one run by other
// threads, waiting for the task. Never from a thread of the given context.

#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/task.h"

namespace brelvox::proxy {

template <class T>
T RunSync(boost::asio::io_context& ioc, Task<T> task, bool run_here) {
  std::promise<T> done;
  auto result = done.get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(task), [&done](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
  } else {
    boost::asio::co_spawn(ioc, std::move(task), [&done](std::exception_ptr e, T v) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(v));
      }
    });
  }
  if (run_here) ioc.run();
  return result.get();
}

// On a private io_context run by the calling thread.
template <class T>
T RunSync(Task<T> task) {
  boost::asio::io_context ioc;
  return RunSync(ioc, std::move(task), true);
}

// On ioc, which other threads run.
template <class T>
T RunOn(boost::asio::io_context& ioc, Task<T> task) {
  return RunSync(ioc, std::move(task), false);
}

}  // namespace brelvox::proxy
