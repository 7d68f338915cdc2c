#include "window/notify.h"

namespace starloom::window {

// Windows' notifications are the notification-area icon's balloons (window/tray.h).
std::unique_ptr<Notifier> SystemNotifier(std::function<void()>, base::LogFn) { return nullptr; }

}  // namespace starloom::window
