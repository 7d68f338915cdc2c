// System notifications for news found while no page is open: the desktop's notification
// service on Linux (org.freedesktop.Notifications on the session bus). Each notification
// replaces the previous one, and its action "打开" asks for the window. On Windows the
// notification-area icon (window/tray.h) is the notifier.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/log.h"

namespace starloom::window {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification in place of the previous one; returns at once (the service is
  // talked to on a thread of the notifier's own, and failures go to the log).
  virtual void Show(const std::string& summary, const std::string& body) = 0;
};

// The system's notifier, or null where this platform has none; open runs (on the
// notifier's thread) when the user picks a notification's action.
std::unique_ptr<Notifier> SystemNotifier(std::function<void()> open, base::LogFn logf);

}  // namespace starloom::window
