// Error values and Result<T>.
//
// An Error is an immutable chain: a text, an optional wrapped cause and an
// optional typed payload. A default-constructed Error is "no error" (Go's nil);
// it converts to false. Errors are cheap to copy (one shared pointer) and safe
// to share and read from any number of threads.
//
// The text of a node is the whole message: a wrapping node's text already
// holds its cause's text where the wrapper put it (Errorf formats the cause
// into it), and message() never appends the chain. The chain is there to be
// searched (Is, As), not to be printed.
//
//   Error e = Errorf("claim: {}", cause);      // wraps cause (first Error argument)
//   if (Is(e, netguard::ErrAddressRefused)) …  // identity match anywhere in the chain
//   if (auto* s = As<HttpStatusError>(e)) …    // typed payload anywhere in the chain
//
// Both Error and Result are [[nodiscard]]: a call whose error is dropped on
// purpose says so with (void).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>

namespace wendrel::base {

class [[nodiscard]] Error {
 public:
  // The nil error.
  Error() = default;

  // True when this is an error (not nil).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // This node's text, which is the full message ("claim: dial tcp: connection
  // refused" for an Errorf over a dial error). Empty for the nil error.
  const std::string& message() const;

  // The wrapped cause, or the nil error.
  Error Unwrap() const;

  // Identity: two Errors are equal when they are the same node (sentinels).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

  // Builders; prefer the free functions below.
  static Error Make(std::string text, Error cause = {});
  template <class T>
  static Error MakeTyped(T payload, std::string text, Error cause = {});

  // Internal: typed payload of this node only (not the chain).
  const void* payload(std::type_index t) const;

 private:
  // One immutable node of the chain; defined below, once Error is complete.
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string text;
  Error cause;
  std::shared_ptr<const void> payload;
  std::type_index type = typeid(void);
};

// errors.New: an error with this text and no cause. Also used for sentinels:
//   inline const Error ErrFoo = New("pkg: foo");
Error New(std::string text);

// An error whose whole message is `text` and which wraps `cause` (Go's "%w"):
// `text` is not combined with the cause's text, so it should already say what
// the caller wants shown of it. A nil `cause` gives a plain error, never nil.
Error Wrap(Error cause, std::string text);

// A typed error: `payload` can be recovered with As<T> through any wrapping.
template <class T>
Error Typed(T payload, std::string text, Error cause = {}) {
  return Error::MakeTyped<T>(std::move(payload), std::move(text), std::move(cause));
}

// Formats a text with fmt; the first argument that is an Error becomes the
// wrapped cause (Go's fmt.Errorf with one %w).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args);

// True when `target` is `err` or any error in its chain (by identity).
bool Is(const Error& err, const Error& target);

// The first typed payload of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap())
    if (auto* p = e.payload(typeid(T))) return static_cast<const T*>(p);
  return nullptr;
}

// Result<T>: a value or a non-nil Error, never both and never neither.
// Making a Result from the nil error is a programming fault: it throws
// std::logic_error, since such a Result would claim a failure it cannot name.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit
  Result(Error err) : v_(checked(std::move(err))) {}  // NOLINT: implicit
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  // The error, or the nil error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  static Error checked(Error err) {
    if (!err) throw std::logic_error("base::Result made from the nil error");
    return err;
  }
  std::variant<T, Error> v_;
};

// ---- implementation details ----

template <class T>
Error Error::MakeTyped(T payload, std::string text, Error cause) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::move(cause);
  rep->payload = std::make_shared<const T>(std::move(payload));
  rep->type = typeid(T);
  e.rep_ = std::move(rep);
  return e;
}

namespace detail {
template <class A>
void pickCause(Error& out, const A& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>)
    if (!out) out = a;
}
}  // namespace detail

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error cause;
  (detail::pickCause(cause, args), ...);
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace wendrel::base

// Errors format as their text ("<nil>" for the nil error, as Go prints it).
template <>
struct fmt::formatter<wendrel::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const wendrel::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>", ctx);
  }
};
