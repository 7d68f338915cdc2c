// Opening and watching the application window (start-up steps 17 and 18): the window with
// its fall-back to the default browser, the window watcher (a closed window ends the program;
// a quick hand-over to an already running browser switches to the heartbeat watch), the wake
// watcher and the heartbeat watcher. The window always opens the launch page, written afresh
// for every opening, never the page address itself: the session token stays out of the
// browser's command line. Periods and desktop operations are injectable for tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/exit.h"
#include "base/error.h"
#include "window/window.h"

namespace starloom::logx {
class Logger;
}
namespace starloom::server {
class Server;
}

namespace starloom::app {

inline constexpr int WindowWidth = 1200;
inline constexpr int WindowHeight = 820;

struct WindowTiming {
  std::chrono::nanoseconds handover = std::chrono::seconds(2);          // an end sooner is a hand-over
  std::chrono::milliseconds heartbeatCheck = std::chrono::seconds(10);  // first check one period in
  std::chrono::nanoseconds heartbeatExpiry = std::chrono::seconds(240);
  // Checks further apart than this mean the machine slept or the process was stopped.
  std::chrono::nanoseconds heartbeatGap = std::chrono::seconds(30);
};

struct DesktopOps {
  std::function<base::Result<window::ProcessPtr>(const std::string&, const std::filesystem::path&, int, int)>
      openAppWindow = window::OpenAppWindow;
  std::function<base::Result<void>(const std::string&)> openURL = window::OpenURL;
  std::function<bool()> hasDesktop = window::HasDesktop;
  // Where the page address goes without a desktop: standard output, never the log.
  std::function<void(const std::string&)> showAddress;
};

// Running in the background: started without a window, and kept running when the window goes.
struct Background {
  bool startHidden = false;
  std::function<bool()> keepRunning;  // read each time the window is lost; null: never
};

// Puts the launch page down and returns the address the browser opens.
using LaunchFn = std::function<base::Result<std::string>()>;

class WindowSupervisor {
 public:
  // page is shown only where no window can be opened; every window opens launch().
  WindowSupervisor(server::Server& srv, ExitWait& exit, std::shared_ptr<logx::Logger> log, std::string page,
                   LaunchFn launch, std::filesystem::path profile, DesktopOps ops = {}, WindowTiming timing = {},
                   Background background = {});
  // Waits for the watchers; they end with the exit signal, the window watcher with its
  // browser process. The shell exits without coming here.
  ~WindowSupervisor();
  WindowSupervisor(const WindowSupervisor&) = delete;
  WindowSupervisor& operator=(const WindowSupervisor&) = delete;

  // Opens the window (unless started hidden) and starts the window, wake and heartbeat watchers.
  void Start();

 private:
  void openWindow();
  void watchWindow(window::ProcessPtr p, std::chrono::steady_clock::time_point started);
  void watchWake();
  void watchHeartbeat();
  void reopen();
  // True (and logged) when losing the window leaves the program running.
  bool stayInBackground(const char* what);
  // A fresh launch page's address; nullopt once the page address was shown instead.
  std::optional<std::string> windowAddress();

  server::Server& srv_;
  ExitWait& exit_;
  std::shared_ptr<logx::Logger> log_;
  const std::string page_;
  const LaunchFn launch_;
  const std::filesystem::path profile_;
  const DesktopOps ops_;
  const WindowTiming timing_;
  const Background background_;
  std::vector<std::thread> threads_;  // touched only by Start and the destructor
};

}  // namespace starloom::app
