#include "base/error.h"

namespace brelvox {

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  node_ = std::move(n);
}

Error::Error(const Sentinel& sentinel) {
  auto n = std::make_shared<Node>();
  n->message = sentinel.text;
  n->sentinel = &sentinel;
  node_ = std::move(n);
}

std::string Error::text() const {
  const Node& n = *node_;
  if (n.opaque) return n.message;
  if (n.wrapped) {
    std::string inner = n.causes.front().text();
    if (n.message.empty()) return inner;
    return n.message + ": " + inner;
  }
  if (!n.causes.empty()) {
    std::string out;
    for (const auto& c : n.causes) {
      if (!out.empty()) out += '\n';
      out += c.text();
    }
    return out;
  }
  return n.message;
}

Error Error::wrap(std::string prefix, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(prefix);
  n->causes.push_back(cause);
  n->wrapped = true;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::join(std::vector<Error> causes) {
  if (causes.size() == 1) return causes.front();
  auto n = std::make_shared<Node>();
  n->causes = std::move(causes);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::with_sentinel(std::string message, const Sentinel& sentinel) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->sentinel = &sentinel;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::caused_by(const Error& cause) const {
  auto n = std::make_shared<Node>(*node_);
  if (!n->opaque) {
    // Keep this error's own text: its former causes move under a link of
    // their own.
    n->causes.clear();
    n->wrapped = false;
    if (!node_->causes.empty()) n->causes.push_back(*this);
    n->message = text();
    n->opaque = true;
  }
  n->causes.push_back(cause);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

bool Error::is(const Sentinel& sentinel) const {
  if (node_->sentinel == &sentinel) return true;
  for (const auto& c : node_->causes) {
    if (c.is(sentinel)) return true;
  }
  return false;
}

const void* Error::find_detail(const std::type_info& type) const {
  if (node_->detail && node_->detail_type && *node_->detail_type == type) return node_->detail.get();
  for (const auto& c : node_->causes) {
    if (const void* d = c.find_detail(type)) return d;
  }
  return nullptr;
}

}  // namespace brelvox
