/*
 * Records the first cause to end the program and wakes whoever waits for it. Later causes change
 * nothing, since cause_ leaves None only once, under mu_.
 */
#include "app/exit.h"

namespace starloom::app {

bool ExitWait::set(ExitCause c) {
  {
    std::lock_guard lock(mu_);
    if (cause_ != ExitCause::None) return false;
    cause_ = c;
  }
  cv_.notify_all();
  return true;
}

void ExitWait::requestExit(const std::string& reason) {
  std::unique_lock lock(mu_);
  if (cause_ != ExitCause::None) return;
  cause_ = ExitCause::Trigger;
  // Unlocked before logging, so the log function never runs with mu_ held.
  lock.unlock();
  info_("退出信号: {}", reason);
  cv_.notify_all();
}

void ExitWait::quit() { set(ExitCause::Quit); }
void ExitWait::signal() { set(ExitCause::Signal); }

ExitCause ExitWait::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return cause_ != ExitCause::None; });
  return cause_;
}

bool ExitWait::exiting() const {
  std::lock_guard lock(mu_);
  return cause_ != ExitCause::None;
}

}  // namespace starloom::app
