// The main wait: the first of a system signal, the exit trigger or the server's quit signal.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/log.h"

namespace starloom::app {

enum class ExitCause { None, Signal, Trigger, Quit };

class ExitWait {
 public:
  explicit ExitWait(base::LogFn info) : info_(std::move(info)) {}

  // requestExit: only the first call logs its reason and ends the wait.
  void requestExit(const std::string& reason);
  // The server's quit signal and system signals.
  void quit();
  void signal();

  ExitCause wait();
  bool exiting() const;
  // Sleeps up to d; true when the wait has ended meanwhile.
  template <class D>
  bool sleepFor(D d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return cause_ != ExitCause::None; });
  }

 private:
  bool set(ExitCause c);

  base::LogFn info_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  ExitCause cause_ = ExitCause::None;  // guarded by mu_
};

// Blocks SIGINT and SIGTERM in the calling thread (do it before starting any thread) and
// starts a thread that turns them into ExitWait::signal().
void watchSignals(ExitWait& wait);

}  // namespace starloom::app
