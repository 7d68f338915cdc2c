// The notification-area icon. Under Wine the notification area is Wine's own (its explorer,
// with an X display): whether the icon is there is asked of it, and the shell's messages (menu
// commands, clicks, TaskbarCreated, the session's end) are sent to the icon's window as the
// shell would send them.
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "window/tray.h"
#ifdef _WIN32
#include "window/tray_windows.h"
#endif

using namespace starloom;
using namespace std::chrono_literals;

namespace {

TEST(TrayTip, CountsNews) {
  struct Case {
    int news;
    const char* tip;
  } cases[] = {
      {0, "Starloom"}, {-1, "Starloom"}, {1, "Starloom · 1 个仓库有新版本"}, {5000, "Starloom · 5000 个仓库有新版本"}};
  for (const auto& c : cases) EXPECT_EQ(window::trayTip(c.news), c.tip) << c.news;
}

#ifdef _WIN32

// What the icon asked of the program, and what it logged.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::string checkRefusal;  // what 立即检查 answers
  int news = 0;

  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }

  window::TrayActions actions() {
    return window::TrayActions{
        .open = [this] { add("open"); },
        .check =
            [this] {
              add("check");
              std::lock_guard lock(mu);
              return checkRefusal;
            },
        .quit = [this] { add("quit"); },
        .sessionEnd = [this] { add("sessionEnd"); },
        .newsCount =
            [this] {
              add("count");
              std::lock_guard lock(mu);
              return news;
            },
    };
  }
  base::LogFn logf() {
    return base::LogFn([this](std::string_view m) {
      std::lock_guard lock(mu);
      logs.emplace_back(m);
    });
  }
};

// Asks the notification area about the icon: a change of nothing succeeds only for an icon it holds.
bool iconPresent(HWND h) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = h;
  d.uID = window::tray::IconId;
  return Shell_NotifyIconW(NIM_MODIFY, &d);
}

bool eventuallyPresent(HWND h, bool present) {
  return starloom::testing::eventually([&] { return iconPresent(h) == present; }, 10s);
}

// The shell's message for an event on the icon (NOTIFYICON_VERSION_4).
LRESULT iconEvent(HWND h, UINT event) {
  return SendMessageW(h, window::tray::CallbackMessage, 0, MAKELPARAM(event, window::tray::IconId));
}

LRESULT menuCommand(HWND h, UINT id) { return SendMessageW(h, WM_COMMAND, MAKEWPARAM(id, 0), 0); }

std::unique_ptr<window::Tray> start(Recorder& r) {
  auto tray = window::StartTray(r.actions(), r.logf());
  if (tray) {
    EXPECT_NE(tray->NativeWindow(), nullptr);
  }
  return tray;
}

TEST(Tray, IconComesAndGoesAndAnswersMenuAndClicks) {
  Recorder r;
  auto tray = start(r);
  ASSERT_TRUE(tray);
  HWND h = static_cast<HWND>(tray->NativeWindow());
  EXPECT_EQ(FindWindowW(window::tray::ClassName, nullptr), h) << "a hidden top-level window (it hears broadcasts)";
  EXPECT_FALSE(iconPresent(h)) << "hidden until asked for";

  tray->SetVisible(true);
  ASSERT_TRUE(eventuallyPresent(h, true)) << "the notification area did not take the icon";
  EXPECT_EQ(r.take(), std::vector<std::string>{"count"}) << "the tooltip counts the news when the icon is added";

  // Each menu item and click, as the shell delivers them.
  struct Case {
    const char* what;
    std::function<void()> send;
    std::vector<std::string> calls;
  } cases[] = {
      {"menu: 打开 Starloom", [&] { menuCommand(h, window::tray::Open); }, {"open"}},
      {"menu: 立即检查", [&] { menuCommand(h, window::tray::Check); }, {"check"}},
      {"menu: 退出", [&] { menuCommand(h, window::tray::Quit); }, {"quit"}},
      {"double click", [&] { iconEvent(h, WM_LBUTTONDBLCLK); }, {"open"}},
      {"Enter on the icon", [&] { iconEvent(h, NIN_KEYSELECT); }, {"open"}},
      {"click on the balloon", [&] { iconEvent(h, NIN_BALLOONUSERCLICK); }, {"open"}},
      {"single click", [&] { iconEvent(h, NIN_SELECT); }, {}},
      {"balloon closed by its timeout", [&] { iconEvent(h, NIN_BALLOONTIMEOUT); }, {}},
      {"pointer over the icon", [&] { iconEvent(h, WM_MOUSEMOVE); }, {"count"}},
      {"an unknown command", [&] { menuCommand(h, 99); }, {}},
  };
  for (const auto& c : cases) {
    c.send();
    EXPECT_EQ(r.take(), c.calls) << c.what;
  }
  EXPECT_TRUE(iconPresent(h));

  // A refreshed tooltip and a balloon reach the notification area without a complaint.
  {
    std::lock_guard lock(r.mu);
    r.news = 3;
  }
  tray->UpdateTip();
  tray->Show("发现 3 个仓库有新版本", "a/b、c/d、e/f");
  ASSERT_TRUE(starloom::testing::eventually([&] { return !r.take().empty(); }, 10s)) << "the new count was read";
  SendMessageW(h, WM_NULL, 0, 0);
  EXPECT_TRUE(r.logLines().empty()) << r.logLines().front();

  tray->SetVisible(false);
  EXPECT_TRUE(eventuallyPresent(h, false));
  tray->SetVisible(true);
  ASSERT_TRUE(eventuallyPresent(h, true));
  tray.reset();
  EXPECT_FALSE(iconPresent(h)) << "the icon goes with the tray";
  EXPECT_FALSE(IsWindow(h));
}

TEST(Tray, ComesBackWhenTheTaskbarIsCreatedAgain) {
  Recorder r;
  auto tray = start(r);
  ASSERT_TRUE(tray);
  HWND h = static_cast<HWND>(tray->NativeWindow());
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(taskbarCreated, 0u);

  // Hidden, it stays hidden.
  SendMessageW(h, taskbarCreated, 0, 0);
  EXPECT_FALSE(iconPresent(h));

  tray->SetVisible(true);
  ASSERT_TRUE(eventuallyPresent(h, true));
  // Explorer restarted: its new notification area holds nothing.
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = h;
  d.uID = window::tray::IconId;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
  ASSERT_FALSE(iconPresent(h));
  SendMessageW(h, taskbarCreated, 0, 0);
  EXPECT_TRUE(iconPresent(h)) << "the icon was not added again";
}

TEST(Tray, SessionEndIsAllowedThenEndsTheProgram) {
  Recorder r;
  auto tray = start(r);
  ASSERT_TRUE(tray);
  HWND h = static_cast<HWND>(tray->NativeWindow());
  tray->SetVisible(true);
  ASSERT_TRUE(eventuallyPresent(h, true));
  r.take();

  EXPECT_EQ(SendMessageW(h, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE) << "the program never holds the end up";
  EXPECT_EQ(r.take(), std::vector<std::string>{});
  // Another program refused: the session goes on.
  SendMessageW(h, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_EQ(r.take(), std::vector<std::string>{});
  EXPECT_TRUE(iconPresent(h));

  SendMessageW(h, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(r.take(), std::vector<std::string>{"sessionEnd"});
  EXPECT_FALSE(iconPresent(h)) << "the icon is gone before the program ends";
}

// 立即检查 that starts nothing says why in a balloon; without the icon that goes to the log.
TEST(Tray, RefusedCheckSaysWhy) {
  Recorder r;
  r.checkRefusal = "正在刷新中，请稍候";
  auto tray = start(r);
  ASSERT_TRUE(tray);
  HWND h = static_cast<HWND>(tray->NativeWindow());

  menuCommand(h, window::tray::Check);
  EXPECT_EQ(r.logLines(),
            std::vector<std::string>{"通知区域图标未显示，通知只记入日志: 无法开始检查 正在刷新中，请稍候"});

  tray->SetVisible(true);
  ASSERT_TRUE(eventuallyPresent(h, true));
  menuCommand(h, window::tray::Check);
  EXPECT_EQ(r.logLines().size(), 1u) << "the balloon was refused: " << r.logLines().back();
}

#endif

}  // namespace
