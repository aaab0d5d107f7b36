#pragma once
// Errors as values: a message, an optional cause chain (or several joined
// causes), an optional sentinel identity and an optional typed detail.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace brelvox {

// A fixed condition compared by identity (its address), never by text.
// Declare as `inline const Sentinel kFoo{"foo happened"};` in a header.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  // A plain error with a message.
  explicit Error(std::string message);
  // An error that is the sentinel itself.
  Error(const Sentinel& sentinel);  // NOLINT: implicit on purpose

  // The full text: "prefix: cause" for wrapped errors, lines for joined ones.
  std::string text() const;
  // The message of this link alone (the prefix of a wrapped error).
  const std::string& message() const { return node_->message; }

  // "prefix: cause"; the cause stays reachable by is() and as().
  static Error wrap(std::string prefix, const Error& cause);
  // Several causes; text is their texts on separate lines.
  static Error join(std::vector<Error> causes);
  // An error with its own message that also is the given sentinel.
  static Error with_sentinel(std::string message, const Sentinel& sentinel);
  // An error carrying a typed detail that callers can find with as<T>().
  template <class T>
  static Error with_detail(std::string message, T detail) {
    Error e(std::move(message));
    auto n = std::make_shared<Node>(*e.node_);
    n->detail = std::make_shared<const T>(std::move(detail));
    n->detail_type = &typeid(T);
    e.node_ = std::move(n);
    return e;
  }
  // The same, with causes that is() and as() search but that stay out of the
  // text: for errors whose text must never show what lies beneath (a
  // provider's answer, a URL, a key).
  template <class T>
  static Error with_detail(std::string message, T detail, std::vector<Error> hidden_causes) {
    Error e = with_detail(std::move(message), std::move(detail));
    auto n = std::make_shared<Node>(*e.node_);
    n->causes = std::move(hidden_causes);
    n->opaque = true;
    e.node_ = std::move(n);
    return e;
  }

  // The same error (text, causes, sentinel) that also carries a typed
  // detail; one found before on this link is replaced.
  template <class T>
  Error add_detail(T detail) const {
    auto n = std::make_shared<Node>(*node_);
    n->detail = std::make_shared<const T>(std::move(detail));
    n->detail_type = &typeid(T);
    return Error(std::move(n));
  }

  // A copy of this error with a cause that is()/as() reach but that stays out
  // of the text (an error whose text is a code alone, such as a reason code).
  Error caused_by(const Error& cause) const;

  // Walks the cause chain (all joined causes too).
  bool is(const Sentinel& sentinel) const;
  template <class T>
  const T* as() const {
    return static_cast<const T*>(find_detail(typeid(T)));
  }

 private:
  struct Node {
    std::string message;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
    std::vector<Error> causes;
    bool wrapped = false;  // one cause, text "message: cause"
    bool opaque = false;   // text is the message alone, whatever the causes
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const void* find_detail(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

inline bool is(const Error& err, const Sentinel& sentinel) { return err.is(sentinel); }
template <class T>
const T* as(const Error& err) {
  return err.as<T>();
}

// A value or the error that kept it from being made. It is std::expected with
// one addition: a result the caller drops is a compiler warning (an error with
// -Werror), so a failure cannot pass unnoticed. Discard one on purpose with a
// cast to void and a comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}        // NOLINT: implicit on purpose
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT: implicit on purpose
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// wrap(cause, "connector: write {} message", type) gives "connector: write x message: <cause>".
template <class... Args>
Error wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace brelvox

template <>
struct fmt::formatter<brelvox::Error> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const brelvox::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};

// Returns the error of a failed Status or Result from the enclosing function
// (which returns a Status or a Result).
#define BRELVOX_TRY(expr)                                  \
  do {                                                     \
    if (auto st_ = (expr); !st_) return ::brelvox::fail(st_.error()); \
  } while (0)
