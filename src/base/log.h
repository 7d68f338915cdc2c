// The log function handed to subsystems: an INFO-level sink that may be absent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace starloom::base {

class LogFn {
 public:
  LogFn() = default;
  explicit LogFn(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

  template <class... A>
  void operator()(fmt::format_string<A...> f, A&&... args) const {
    if (sink_) sink_(fmt::format(f, std::forward<A>(args)...));
  }
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  std::function<void(std::string_view)> sink_;
};

}  // namespace starloom::base
