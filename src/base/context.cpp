#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brelvox {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> value_parent;  // for value lookup only
  std::string key;
  std::any val;
  bool has_value = false;

  std::optional<Context::Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Id of the callback running right now (on the cancelling thread), so that an
  // unregistration from another thread waits for it to finish.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable running_cv;

  // Keeps our own registration with the parent alive; dropped with us.
  DoneRegistration parent_reg;
  std::uint64_t timer_id = 0;

  ~ContextState();

  void cancel(const Error& e) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = e;
      for (auto& [id, fn] : callbacks) cbs.emplace_back(id, std::move(fn));
      callbacks.clear();
      running_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) {
      {
        std::lock_guard lk(mu);
        running_id = id;
      }
      fn();
      {
        std::lock_guard lk(mu);
        running_id = 0;
      }
      running_cv.notify_all();
    }
  }

  void unregister(std::uint64_t id) {
    std::unique_lock lk(mu);
    callbacks.erase(id);
    if (running_thread != std::this_thread::get_id()) {
      running_cv.wait(lk, [&] { return running_id != id; });
    }
  }
};

// One process-wide timer thread fires deadlines. Owned by a static object and
// joined when the process exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }

  std::uint64_t add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::lock_guard lk(mu_);
    std::uint64_t id = next_++;
    queue_.emplace(std::make_pair(when, id), std::move(s));
    // The thread is woken only for a deadline before the time it sleeps
    // until: most contexts end long before theirs, and a wake-up of another
    // thread for each one would cost more than the context itself.
    if (when < wake_at_) cv_.notify_all();
    return id;
  }

  void remove(Context::Clock::time_point when, std::uint64_t id) {
    std::lock_guard lk(mu_);
    queue_.erase(std::make_pair(when, id));
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token st) { run(st); }) {}
  ~DeadlineTimer() {
    thread_.request_stop();
    {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
  }

  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        wake_at_ = Context::Clock::time_point::max();
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto it = queue_.begin();
      auto when = it->first.first;
      if (Context::Clock::now() < when) {
        // Removed deadlines are not waited out early: at `when` the queue is
        // read again.
        wake_at_ = when;
        cv_.wait_until(lk, st, when, [&] { return !queue_.empty() && queue_.begin()->first.first < when; });
        continue;
      }
      auto weak = it->second;
      queue_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->cancel(Error(kDeadlineExceeded));
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::pair<Context::Clock::time_point, std::uint64_t>, std::weak_ptr<ContextState>> queue_;
  std::uint64_t next_ = 1;
  // When the thread next looks at the queue by itself.
  Context::Clock::time_point wake_at_ = Context::Clock::time_point::min();
  std::jthread thread_;
};

ContextState::~ContextState() {
  if (timer_id != 0 && deadline) DeadlineTimer::instance().remove(*deadline, timer_id);
}

}  // namespace detail

using detail::ContextState;

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { reset(); }

void DoneRegistration::reset() {
  if (state_ && id_ != 0) state_->unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  static const auto root = std::make_shared<ContextState>();
  return Context(root);
}

bool Context::done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

void Context::wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::wait_for(Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->done; });
}

DoneRegistration Context::on_done(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(state_, id);
    }
  }
  fn();
  return DoneRegistration();
}

const std::any* Context::value(const std::string& key) const {
  for (const ContextState* s = state_.get(); s; s = s->value_parent.get()) {
    if (s->has_value && s->key == key) return &s->val;
  }
  return nullptr;
}

namespace {

std::shared_ptr<ContextState> make_child(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->value_parent = parent;
  child->deadline = parent->deadline;
  return child;
}

}  // namespace

std::pair<Context, CancelFunc> with_cancel(const Context& parent) {
  auto child = make_child(parent.state_);
  {
    std::weak_ptr<ContextState> weak = child;
    std::weak_ptr<ContextState> weak_parent = parent.state_;
    auto reg_fn = [weak, weak_parent] {
      auto c = weak.lock();
      auto p = weak_parent.lock();
      if (!c || !p) return;
      std::optional<Error> e;
      {
        std::lock_guard lk(p->mu);
        e = p->err;
      }
      c->cancel(e ? *e : Error(kCanceled));
    };
    std::uint64_t id = 0;
    bool already_done = false;
    {
      std::lock_guard lk(parent.state_->mu);
      if (parent.state_->done) {
        already_done = true;
      } else {
        id = parent.state_->next_id++;
        parent.state_->callbacks.emplace(id, reg_fn);
      }
    }
    if (already_done) {
      reg_fn();
    } else {
      child->parent_reg = DoneRegistration(parent.state_, id);
    }
  }
  std::weak_ptr<ContextState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(Error(kCanceled));
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = with_cancel(parent);
  auto& s = ctx.state_;
  if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};  // parent's is earlier
  s->deadline = deadline;
  if (Context::Clock::now() >= deadline) {
    s->cancel(Error(kDeadlineExceeded));
  } else {
    s->timer_id = detail::DeadlineTimer::instance().add(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> with_timeout(const Context& parent, Context::Clock::duration timeout) {
  const auto now = Context::Clock::now();
  // A deadline past the clock's range never comes (and now + timeout would
  // overflow): the child has none of its own.
  if (timeout > Context::Clock::time_point::max() - now) return with_cancel(parent);
  return with_deadline(parent, now + timeout);
}

Context without_cancel(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  child->value_parent = parent.state_;
  return Context(child);
}

Context with_value(const Context& parent, std::string key, std::any value) {
  auto [ctx, cancel] = with_cancel(parent);
  ctx.state_->key = std::move(key);
  ctx.state_->val = std::move(value);
  ctx.state_->has_value = true;
  return ctx;
}

}  // namespace brelvox
