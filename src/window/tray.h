// The icon in Windows' notification area while the program runs in the background: its
// tooltip counts the news, its menu opens the window, starts a check or quits, and its balloon
// (which Windows 10 and 11 show as a notification) is the system notification on Windows. Its
// hidden window also hears the end of the user's session. Linux has none (null).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "window/notify.h"

namespace starloom::window {

// Each runs on the icon's own thread.
struct TrayActions {
  std::function<void()> open;          // 打开 Starloom, a double click, a click on the balloon
  std::function<std::string()> check;  // 立即检查; says why no check started, "" when one did
  std::function<void()> quit;          // 退出
  // The session is ending and the process will be ended when this returns: save and exit.
  std::function<void()> sessionEnd;
  // The number of repositories with news, for the tooltip.
  std::function<int()> newsCount;
};

class Tray : public Notifier {
 public:
  // Adds or removes the icon; the window that hears the session's end stays either way.
  virtual void SetVisible(bool on) = 0;
  // Reads the count of news again for the tooltip.
  virtual void UpdateTip() = 0;
  // Removes the icon and ends its thread and window; every call after it does nothing.
  virtual void Close() = 0;
  // Notifier::Show: the icon's balloon; while the icon is hidden the news goes to the log.
  // The window that receives the icon's messages (an HWND), for tests.
  virtual void* NativeWindow() const = 0;
};

// Starts the icon's thread and window (hidden until SetVisible); null where the system has no
// notification area, or when the window could not be made (logged). Destroying it closes it.
std::unique_ptr<Tray> StartTray(TrayActions actions, base::LogFn logf);

// "Starloom" and, when there are any, "3 个仓库有新版本".
std::string trayTip(int news);

}  // namespace starloom::window
