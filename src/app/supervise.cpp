#include "app/supervise.h"

#include <cstdio>

#include "logx/logx.h"
#include "server/server.h"

namespace starloom::app {

namespace {
// No window could be opened: one line that says what to do with the address, which ends the
// line so that it can be copied whole.
void printAddress(const std::string& page) {
  std::printf("请在 Chromium 系浏览器（Chromium、Chrome、Edge）中打开此地址 / Open this address in a Chromium-family browser: %s\n",
              page.c_str());
  std::fflush(stdout);
}
}  // namespace

WindowSupervisor::WindowSupervisor(server::Server& srv, ExitWait& exit, std::shared_ptr<logx::Logger> log,
                                   std::string page, LaunchFn launch, std::filesystem::path profile,
                                   DesktopOps ops, WindowTiming timing, Background background)
    : srv_(srv),
      exit_(exit),
      log_(log ? std::move(log) : logx::Logger::Absent()),
      page_(std::move(page)),
      launch_(std::move(launch)),
      profile_(std::move(profile)),
      ops_([&ops] {
        if (!ops.showAddress) ops.showAddress = printAddress;
        return std::move(ops);
      }()),
      timing_(timing),
      background_(std::move(background)) {}

WindowSupervisor::~WindowSupervisor() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WindowSupervisor::Start() {
  if (background_.startHidden) {
    // A window opened later (a second start, a notification) is not watched: its heartbeat is.
    log_->Printf("以后台模式启动，不打开窗口");
    srv_.EnableHeartbeatWatch();
  } else {
    openWindow();
  }
  threads_.emplace_back([this] { watchWake(); });
  threads_.emplace_back([this] {
    watchHeartbeat();
    // Only the exit signal ends the heartbeat watch; closing the queue then ends the wake
    // watcher, which sleeps until a request comes.
    srv_.Wake().close();
  });
}

std::optional<std::string> WindowSupervisor::windowAddress() {
  // Without a window, or without a launch page, the user opens the address by hand and the
  // page's heartbeat tells whether it is still open. No browser gets the token another way.
  if (!ops_.hasDesktop()) {
    ops_.showAddress(page_);
    return std::nullopt;
  }
  auto url = launch_();
  if (!url) {
    log_->Errorf("写入启动页失败: {}", url.error().text);
    ops_.showAddress(page_);
    return std::nullopt;
  }
  return std::move(*url);
}

void WindowSupervisor::openWindow() {
  auto url = windowAddress();
  if (!url) {
    srv_.EnableHeartbeatWatch();
    return;
  }
  auto started = std::chrono::steady_clock::now();
  auto p = ops_.openAppWindow(*url, profile_, WindowWidth, WindowHeight);
  if (!p) {
    log_->Errorf("打开应用窗口失败: {}（回退到默认浏览器）", p.error().text);
    if (auto r = ops_.openURL(*url); !r) log_->Errorf("打开默认浏览器失败: {}", r.error().text);
    srv_.EnableHeartbeatWatch();
    return;
  }
  threads_.emplace_back([this, proc = std::move(*p), started]() mutable { watchWindow(std::move(proc), started); });
}

void WindowSupervisor::watchWindow(window::ProcessPtr p, std::chrono::steady_clock::time_point started) {
  p->Wait();
  if (std::chrono::steady_clock::now() - started > timing_.handover) {
    if (stayInBackground("窗口已关闭")) {
      srv_.EnableHeartbeatWatch();  // a window opened later is judged by its heartbeat
      return;
    }
    exit_.requestExit("窗口已关闭");
    return;
  }
  log_->Printf("浏览器已把窗口转交给已有实例，启用心跳兜底");
  srv_.EnableHeartbeatWatch();
}

void WindowSupervisor::reopen() {
  auto url = windowAddress();
  if (!url) return;
  // The new browser process is not watched; dropping the handle lets it run.
  if (auto p = ops_.openAppWindow(*url, profile_, WindowWidth, WindowHeight); !p) (void)ops_.openURL(*url);
}

void WindowSupervisor::watchWake() {
  // No polling: a program left in the background for days wakes only for a request.
  while (srv_.Wake().pop()) {
    if (exit_.exiting()) return;
    log_->Printf("收到唤起请求，重新打开窗口");
    reopen();
  }
}

bool WindowSupervisor::stayInBackground(const char* what) {
  if (!background_.keepRunning || !background_.keepRunning()) return false;
  log_->Printf("{}，继续在后台运行", what);
  return true;
}

void WindowSupervisor::watchHeartbeat() {
  bool lost = false;  // told once per silence
  while (!exit_.sleepFor(timing_.heartbeatCheck)) {
    if (!srv_.HeartbeatExpired(timing_.heartbeatExpiry, timing_.heartbeatGap)) {
      lost = false;
      continue;
    }
    if (lost) continue;
    if (stayInBackground("窗口心跳超时")) {
      lost = true;
      continue;
    }
    exit_.requestExit("窗口心跳超时");
    return;
  }
}

}  // namespace starloom::app
