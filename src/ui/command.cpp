#include "ui/command.h"

namespace brelvox::ui {

struct Cmd::Node {
  Kind kind = Kind::None;
  Func fn;
  TickFunc tick_fn;
  std::chrono::nanoseconds delay{0};
  std::vector<Cmd> children;
};

namespace {
const std::vector<Cmd>& no_children() {
  static const std::vector<Cmd> empty;
  return empty;
}
}  // namespace

Cmd::Cmd(Kind k, Func fn) {
  auto n = std::make_shared<Node>();
  n->kind = k;
  n->fn = std::move(fn);
  node_ = std::move(n);
}

Cmd::Kind Cmd::kind() const { return node_ ? node_->kind : Kind::None; }

const std::vector<Cmd>& Cmd::children() const {
  return node_ && node_->kind == Kind::Batch ? node_->children : no_children();
}

std::chrono::nanoseconds Cmd::delay() const { return node_ ? node_->delay : std::chrono::nanoseconds{0}; }

Msg Cmd::run(const Context& ctx, TimePoint now) const {
  switch (kind()) {
    case Kind::Func:
      return node_->fn(ctx);
    case Kind::Tick:
      return node_->tick_fn(now);
    case Kind::Quit:
      return QuitMsg{};
    case Kind::Batch:
    case Kind::None:
      break;
  }
  return {};
}

Msg Cmd::fire(TimePoint t) const {
  if (kind() != Kind::Tick) return {};
  return node_->tick_fn(t);
}

Cmd batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  kept.reserve(cmds.size());
  for (auto& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return std::move(kept.front());
  auto n = std::make_shared<Cmd::Node>();
  n->kind = Cmd::Kind::Batch;
  n->children = std::move(kept);
  return Cmd(std::shared_ptr<const Cmd::Node>(std::move(n)));
}

Cmd quit() {
  auto n = std::make_shared<Cmd::Node>();
  n->kind = Cmd::Kind::Quit;
  return Cmd(std::shared_ptr<const Cmd::Node>(std::move(n)));
}

Cmd tick(std::chrono::nanoseconds d, Cmd::TickFunc fn) {
  auto n = std::make_shared<Cmd::Node>();
  n->kind = Cmd::Kind::Tick;
  n->delay = d;
  n->tick_fn = std::move(fn);
  return Cmd(std::shared_ptr<const Cmd::Node>(std::move(n)));
}

namespace {
void collect(const Cmd& c, TimePoint now, std::vector<Msg>& out) {
  if (c.kind() == Cmd::Kind::Batch) {
    for (const auto& child : c.children()) collect(child, now, out);
    return;
  }
  Msg m = c.run(Context::background(), now);
  if (m.has_value()) out.push_back(std::move(m));
}
}  // namespace

std::vector<Msg> run_all(const Cmd& cmd, TimePoint now) {
  std::vector<Msg> out;
  collect(cmd, now, out);
  return out;
}

}  // namespace brelvox::ui
