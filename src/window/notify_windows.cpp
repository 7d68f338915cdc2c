#include "window/notify.h"

namespace starloom::window {

// The notification-area icon's balloon is Windows' form; it comes with the icon.
std::unique_ptr<Notifier> SystemNotifier(std::function<void()>, base::LogFn) { return nullptr; }

}  // namespace starloom::window
