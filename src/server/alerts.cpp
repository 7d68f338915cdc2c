#include "server/alerts.h"

#include <utility>

namespace starloom::server {

void Alerts::OnWarning(std::function<void(const std::string&)> changed) {
  std::lock_guard lock(mu_);
  changed_ = std::move(changed);
}

void Alerts::Notice(std::string text) {
  std::lock_guard lock(mu_);
  notices_.push_back(std::move(text));
}

std::vector<std::string> Alerts::TakeNotices() {
  std::lock_guard lock(mu_);
  return std::exchange(notices_, {});
}

void Alerts::SetWarning(std::string text) {
  std::function<void(const std::string&)> tell;
  {
    std::lock_guard lock(mu_);
    if (text == warning_) return;
    warning_ = text;
    tell = changed_;
  }
  if (tell) tell(text);
}

std::string Alerts::Warning() const {
  std::lock_guard lock(mu_);
  return warning_;
}

}  // namespace starloom::server
