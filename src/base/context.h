// Cancellation and deadlines for every blocking call. A Context is shared (shared_ptr) between
// the caller that may cancel and the workers that watch it. Cancelling a parent cancels its
// children. Cancel callbacks let a blocked transfer be woken (e.g. curl_multi_wakeup); a
// deadline is observed by err()/waitFor() and by callers that bound their own waits with
// remaining(), so no timer thread is needed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace starloom::base {

class Context;
using Ctx = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  static Ctx background();
  static Ctx withCancel(const Ctx& parent);
  static Ctx withDeadline(const Ctx& parent, Clock::time_point deadline);
  static Ctx withTimeout(const Ctx& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children; callbacks run once, on the cancelling thread.
  void cancel();

  // Canceled, DeadlineExceeded (a deadline that passed, here or in a parent), or nothing.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline (zero when passed), or nothing without a deadline.
  std::optional<Clock::duration> remaining() const;

  // Runs fn when the context is cancelled (at once, on this thread, when it already is).
  // Returns 0 when fn already ran.
  CallbackId onCancel(std::function<void()> fn);
  void removeCallback(CallbackId id);

  // Sleeps until the context is done or d has passed; true when the context is done.
  bool waitFor(Clock::duration d) const;

 private:
  Context() = default;

  Ctx parent_;                                       // constant after creation
  CallbackId parentHook_ = 0;                        // constant after creation
  std::optional<Clock::time_point> deadline_;        // constant after creation
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool canceled_ = false;                            // guarded by mu_
  CallbackId nextId_ = 1;                            // guarded by mu_
  std::map<CallbackId, std::function<void()>> callbacks_;  // guarded by mu_
};

}  // namespace starloom::base
