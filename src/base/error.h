// Errors are values: a user-facing text, an optional cause kept for inspection,
// an identity for sentinels and an optional typed payload.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace starloom::base {

struct Error {
  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}

  std::string text;                    // what the user sees; wrapped errors read "前缀: cause"
  std::shared_ptr<const Error> cause;  // kept so callers can look underneath
  const void* kind = nullptr;          // identity of a sentinel
  std::any detail;                     // typed payload (APIError, RateLimitError, ...)

  const std::string& what() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error{std::move(text)}); }

// A new error carrying a payload; text is what the user sees.
template <class T>
Error withDetail(std::string text, T detail) {
  Error e{std::move(text)};
  e.detail = std::move(detail);
  return e;
}

// "prefix: cause.text", with the cause kept underneath.
Error wrap(std::string prefix, Error cause);

// A sentinel's identity is its own address; copies made from it keep that identity.
Error makeSentinel(std::string text, const void* tag);

// True when e or any error in its cause chain has the sentinel's identity.
bool is(const Error& e, const Error& sentinel);

// The first payload of type T in the cause chain, or nullptr.
template <class T>
const T* as(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause.get()) {
    if (const T* p = std::any_cast<T>(&cur->detail)) return p;
  }
  return nullptr;
}

// Context sentinels; their texts follow the conventional wording so that logs read naturally.
extern const Error Canceled;
extern const Error DeadlineExceeded;

}  // namespace starloom::base
