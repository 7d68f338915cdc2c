#include "window/tray.h"

namespace starloom::window {

// Linux desktops differ too much in their status areas; notifications go through the
// desktop's notification service (window/notify.h) instead.
std::unique_ptr<Tray> StartTray(TrayActions, base::LogFn) { return nullptr; }

}  // namespace starloom::window
