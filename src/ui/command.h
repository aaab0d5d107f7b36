#pragma once
// Messages and commands of the program loop.
//
// A message is any copyable value (std::any); models match it by type with
// msg_as<T>. A command is deferred work that yields at most one message:
// a function run on a worker thread, a timer, a batch of commands, or the
// quit request. Commands are immutable values, cheap to copy.

#include <any>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"

namespace brelvox::ui {

using Msg = std::any;

template <class T>
const T* msg_as(const Msg& m) {
  return std::any_cast<T>(&m);
}
template <class T>
bool msg_is(const Msg& m) {
  return m.type() == typeid(T);
}

// The terminal's size in cells: once at start (when known) and after every
// resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// Ends the program normally once the loop takes it.
struct QuitMsg {};

using TimePoint = std::chrono::system_clock::time_point;

class Cmd {
 public:
  enum class Kind { None, Func, Tick, Batch, Quit };
  using Func = std::function<Msg(const Context&)>;
  using TickFunc = std::function<Msg(TimePoint)>;

  // No command.
  Cmd() = default;
  Cmd(std::nullptr_t) {}  // NOLINT: `return nullptr;` reads as "no command"

  // Work for a worker thread: fn() or fn(ctx), where ctx ends with the program.
  // An empty result (Msg{}) sends nothing.
  template <class F>
    requires(std::invocable<F&> && std::convertible_to<std::invoke_result_t<F&>, Msg> &&
             !std::same_as<std::remove_cvref_t<F>, Cmd>)
  Cmd(F fn)  // NOLINT: lambdas are commands
      : Cmd(Kind::Func, Func([f = std::move(fn)](const Context&) mutable -> Msg { return f(); })) {}

  template <class F>
    requires(std::invocable<F&, const Context&> &&
             std::convertible_to<std::invoke_result_t<F&, const Context&>, Msg> && !std::invocable<F&> &&
             !std::same_as<std::remove_cvref_t<F>, Cmd>)
  Cmd(F fn)  // NOLINT
      : Cmd(Kind::Func, Func([f = std::move(fn)](const Context& c) mutable -> Msg { return f(c); })) {}

  explicit operator bool() const { return node_ != nullptr; }
  Kind kind() const;

  // Batch: the commands it holds. Tick: its delay.
  const std::vector<Cmd>& children() const;
  std::chrono::nanoseconds delay() const;

  // Runs the command at once on this thread and gives its message: a function
  // with ctx, a timer as if it fired at `now` (without waiting), quit as
  // QuitMsg; a batch and no command give nothing. For tests and for callers
  // that drive a model without a program.
  Msg run(const Context& ctx = Context::background(), TimePoint now = std::chrono::system_clock::now()) const;

  // Fires a timer command with the given time (Kind::Tick only).
  Msg fire(TimePoint t) const;

  struct Node;

 private:
  friend Cmd batch(std::vector<Cmd> cmds);
  friend Cmd quit();
  friend Cmd tick(std::chrono::nanoseconds d, TickFunc fn);
  Cmd(Kind k, Func fn);
  explicit Cmd(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// All commands at once, in no particular order; empty commands are dropped.
// No command when none is left, the command itself when one is.
Cmd batch(std::vector<Cmd> cmds);
template <class... Cs>
  requires(std::convertible_to<Cs, Cmd> && ...)
Cmd batch(Cs&&... cs) {
  std::vector<Cmd> v;
  v.reserve(sizeof...(cs));
  (v.emplace_back(std::forward<Cs>(cs)), ...);
  return batch(std::move(v));
}

// Asks the program to end normally.
Cmd quit();

// Fires once, `d` after the loop ran the command, with the time of firing.
Cmd tick(std::chrono::nanoseconds d, Cmd::TickFunc fn);

// Runs every command of a tree at once (see Cmd::run) and gives the messages
// that are not empty, batches flattened in order. For tests.
std::vector<Msg> run_all(const Cmd& cmd, TimePoint now = std::chrono::system_clock::now());

}  // namespace brelvox::ui
