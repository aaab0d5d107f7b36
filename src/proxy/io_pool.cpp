#include "proxy/io_pool.h"

#include <algorithm>

#include "base/unhandled.h"

namespace brelvox::proxy::detail {

IoPool::IoPool(int threads) : guard_(boost::asio::make_work_guard(ioc_)) {
  if (threads <= 0) threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 4);
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          // Handlers do not throw by design; keep serving if one ever does.
          report_unhandled("proxy I/O handler");
        }
      }
    });
  }
}

std::shared_ptr<IoPool> IoPool::Make(int threads) {
  return std::shared_ptr<IoPool>(new IoPool(threads), [](IoPool* pool) {
    if (pool->on_pool_thread()) {
      std::thread([pool] { delete pool; }).detach();
    } else {
      delete pool;
    }
  });
}

IoPool::~IoPool() {
  guard_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool IoPool::on_pool_thread() const {
  auto id = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
}

}  // namespace brelvox::proxy::detail
