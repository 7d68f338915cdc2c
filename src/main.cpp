// Start-up and exit order of the program. Every long-lived object is built once here, in a
// fixed order, and the process ends through std::_Exit after the orderly steps so that
// detached workers never meet static destructors.
#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "app/autostart.h"
#include "app/background.h"
#include "app/exit.h"
#include "app/instance.h"
#include "app/launch.h"
#include "app/supervise.h"
#include "base/build_info.h"
#include "base/fileio.h"
#include "config/config.h"
#include "config/settings.h"
#include "download/downloader.h"
#include "logx/logx.h"
#include "manager/manager.h"
#include "manager/schedule.h"
#include "server/alerts.h"
#include "server/http_server.h"
#include "server/events.h"
#include "server/hub.h"
#include "server/server.h"
#include "store/store.h"
#include "window/notify.h"
#include "window/tray.h"

namespace fs = std::filesystem;
using namespace starloom;

namespace {

void stderrLine(const char* msg, const std::string& err) {
  std::fprintf(stderr, "%s %s\n", msg, err.c_str());
  std::fflush(stderr);
}

[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void alreadyRunning(logx::Logger& log) {
  log.Printf("检测到已有实例，已唤起其窗口，本次退出");
  log.Close();
  exitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
  const app::CommandLine cmd = app::parseCommandLine(argc, argv);

  // Signals are blocked before any thread starts so that only the watcher receives them;
  // the wait at the end reacts to them.
  std::shared_ptr<logx::Logger> log = logx::Logger::Absent();
  app::ExitWait exitWait([&log] { return base::LogFn([&log](std::string_view m) { log->Printf("{}", m); }); }());
  app::watchSignals(exitWait);

  // 1. configuration folder
  fs::path dir = config::Dir();
  if (auto r = base::makeDirs(dir, fs::perms::owner_all); !r) {
    stderrLine("创建配置目录失败:", r.error().text);
  } else if (auto p = app::restrictToOwner(dir); !p) {
    // A folder left with wider rights would show the launch page and state to other users.
    stderrLine("收紧配置目录权限失败:", p.error().text);
  }

  // 2. log
  if (auto l = logx::Logger::Open(dir / "app.log")) {
    log = *l;
  } else {
    stderrLine("打开日志失败:", l.error().text);
  }

  // 3.
  log->Printf("=== Starloom {} 启动 ===", build::Version);

  for (const auto& a : cmd.ignored) {
    log->Printf("忽略未知的命令行参数: {}", a);
    stderrLine("忽略未知的命令行参数:", a);
  }

  // The folder is this process's for its whole life before anything in it is read or written;
  // a second start on it wakes the holder instead.
  if (auto c = app::claimFolder(dir); !c) {
    if (base::is(c.error(), app::errAlreadyRunning)) alreadyRunning(*log);
    if (base::is(c.error(), app::errFolderBusy)) {
      log->Errorf("{}", c.error().text);
      stderrLine("启动失败:", c.error().text);
      exitNow(1);
    }
    // Without a lock file (a read-only folder) the program still runs, as before.
    log->Errorf("锁定配置目录失败: {}", c.error().text);
  }

  // What the page must be told beside the records.
  server::Alerts alerts;
  // A folder the program cannot write to would lose every mark and setting in silence.
  if (auto w = base::checkWritable(dir); !w) {
    log->Errorf("配置目录不可写: {}", w.error().text);
    stderrLine("配置目录不可写，设置和标记无法保存:", w.error().text);
    alerts.SetWarning("状态保存失败：配置目录不可写（" + w.error().text + "），设置和标记无法保存");
  }

  // 4. configuration: a damaged file is kept aside and whatever still reads is used.
  config::Config cfg;
  if (auto c = config::LoadRecovering(config::Path())) {
    cfg = std::move(c->config);
    if (!c->problem.empty()) {
      std::string kept = c->backup.empty() ? std::string("备份失败") : "已备份为 " + c->backup;
      log->Errorf("设置文件已损坏（{}），{}", c->problem, kept);
      alerts.Notice("设置文件已损坏，" + kept + "，请检查设置");
    }
  } else {
    log->Errorf("加载配置失败: {}", c.error().text);
    cfg = config::Config::Defaults();
  }
  // The login entry names this executable: one started from a new place writes it again, and
  // one left behind by an interrupted change goes.
  if (auto r = app::SetStartAtLogin(cfg.StartAtLogin); !r) log->Errorf("设置登录时自动启动失败: {}", r.error().text);
  // The one owner of the settings from here on; every part reads its snapshots.
  auto settings = std::make_shared<config::Settings>(std::move(cfg), config::Path());
  // No secret of the settings reaches a log line, however it got into the text.
  log->SetSecrets([settings] { return config::Secrets(*settings->Current()); });

  // News found while no page is open goes to the system's notifications: the desktop's
  // service on Linux, whose action asks for a window the way a second start does; on Windows
  // the notification-area icon's balloon (the icon comes once the server is built).
  std::atomic<server::Server*> served{nullptr};
  const auto desktopNotifier = window::SystemNotifier(
      [&served] {
        if (auto* s = served.load()) s->Wake().tryPush(server::WakeRequest{});
      },
      log->infoFn());
  std::unique_ptr<window::Tray> tray;

  // 5. state store: the file is read here (an unreadable one ends the program) and decoded
  // while the server starts; everything that touches the records waits for them.
  std::unique_ptr<store::Store> st;
  if (auto s = store::Store::OpenInBackground(dir / "state.json", log->infoFn(), [] {
#ifdef __GLIBC__
        // The parse tree of a large state.json (several times the file's size) is gone by
        // now; hand its pages back instead of keeping them resident for the life of the process.
        malloc_trim(0);
#endif
      })) {
    st = std::move(*s);
  } else {
    log->Errorf("打开状态文件失败: {}", s.error().text);
    stderrLine("打开状态文件失败:", s.error().text);
    exitNow(1);
  }

  // 6. event hub
  server::Hub hub;
  alerts.OnWarning([&hub](const std::string& text) { hub.Broadcast(server::warningEvent(text)); });
  // A failed save stays on the page until one succeeds; the save loop keeps trying.
  st->OnSaveResult([&alerts, &log](const base::Error* e) {
    if (!e) {
      alerts.SetWarning("");
      return;
    }
    std::string text = "状态保存失败：" + e->text + "（将自动重试）";
    if (alerts.Warning() != text) log->Errorf("{}", text);
    alerts.SetWarning(std::move(text));
  });

  // 7. refresh engine: its events go to every open page. Never destroyed, like the downloader.
  manager::Observer observer = server::pageEvents([&hub](const server::Event& e) { hub.Broadcast(e); },
                                                 [&st] { return st->Version(); });
  observer.done = [pageDone = observer.done, &hub, &settings, &desktopNotifier, &tray](
                      const manager::Summary& s, const github::RateInfo& rate, const std::string& user) {
    pageDone(s, rate, user);
    if (tray) tray->UpdateTip();
    window::Notifier* notifier = tray ? tray.get() : desktopNotifier.get();
    // An open page notifies by itself.
    if (notifier && !s.News.empty() && hub.Clients() == 0 && settings->Current()->Notify) {
      auto n = app::newsNotice(s.News);
      notifier->Show(n.summary, n.body);
    }
  };
  manager::Manager mgr(settings, *st, std::move(observer), log->infoFn());
  // Automatic checks; their task starts once the page can be served.
  manager::Scheduler scheduler(settings, mgr, log->infoFn());

  // 8. download manager: a client of its own without an overall time limit; every change of a
  // task reaches the page as a "download" event. Never destroyed: the process ends by _Exit.
  download::Downloader downloader(download::Options{
      .settings = settings,
      .emit = [&hub](const download::Task& t) { hub.Broadcast(server::downloadEvent(t)); },
      .logf = log->infoFn(),
      .tasksFile = dir / "downloads.json",
  });

  // 9. session token: only from a secure random source; never logged.
  std::string token;
  if (auto t = app::randomToken()) {
    token = std::move(*t);
  } else {
    log->Errorf("生成会话令牌失败: {}", t.error().text);
    stderrLine("生成会话令牌失败:", t.error().text);
    exitNow(1);
  }

  // 10. server
  server::Server srv(server::Options{
      .Settings = settings,
      .Manager = &mgr,
      .Scheduler = &scheduler,
      .Downloader = &downloader,
      .Store = st.get(),
      .Hub = &hub,
      .Alerts = &alerts,
      .Log = log,
      .Token = token,
      .Version = build::Version,
      .StartAtLogin = app::SetStartAtLogin,
      .SettingsSaved =
          [&tray, background = cmd.background](const config::Config& c) {
            if (tray) tray->SetVisible(background || c.RunInBackground);
          },
      .HostPlatform = {},  // this machine's
  });
  served = &srv;

  // 11. single instance and the listening socket
  auto sock = app::listenOrWake();
  if (!sock) {
    if (base::is(sock.error(), app::errAlreadyRunning)) alreadyRunning(*log);
    log->Errorf("监听端口失败: {}", sock.error().text);
    stderrLine("监听端口失败:", sock.error().text);
    exitNow(1);
  }

  // The notification-area icon (Windows), shown while the program may run without a window.
  // Its hidden window also hears the session's end, icon or not: an exit path of its own.
  tray = window::StartTray(
      window::TrayActions{
          .open = [&srv] { srv.Wake().tryPush(server::WakeRequest{}); },
          .check = [&mgr]() -> std::string {
            auto r = mgr.Start(false);
            return r ? std::string() : r.error().text;
          },
          .quit = [&exitWait] { exitWait.requestExit("通知区域菜单：退出"); },
          .sessionEnd =
              [&exitWait] {
                exitWait.requestExit("系统会话结束");
                // The orderly exit below saves the state and ends the process with status 0;
                // returning first would let the system end it unsaved.
                for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
              },
          .newsCount =
              [&st] {
                int n = 0;
                for (const auto& r : st->SnapshotShared()) n += r->HasUpdate;
                return n;
              },
      },
      log->infoFn());
  if (tray) tray->SetVisible(cmd.background || settings->Current()->RunInBackground);

  // 12. addresses; only the base address is ever logged
  const std::string baseAddr = app::baseAddress(server::socketAddress(*sock));
  const std::string page = app::pageAddress(baseAddr, token);

  // 13. serving; an unexpected end arrives as the quit signal
  server::HttpServer http(srv);
  http.Start(*sock, [&srv, &log](const base::Error& e) {
    log->Errorf("HTTP 服务异常退出: {}", e.text);
    srv.Shutdown();
  });
  std::thread([&srv, &exitWait] {
    srv.Quit().wait();
    exitWait.quit();
  }).detach();

  // 14.
  log->Printf("本地服务已启动: {}", baseAddr);

  // 15. saving: a change is written within about 2 s (a burst at once); a failed save is tried
  // again every 2 s
  std::thread([&st] { st->SaveLoop(std::chrono::seconds(2)); }).detach();
  // The saved pre-release rule, applied once the records are in (start-up does not wait for them).
  std::thread([&mgr] { mgr.ApplyPrereleaseRule(); }).detach();
  scheduler.Start();

  // 17.-18. the window and its watchers (window, wake, heartbeat); every window opens a
  // fresh launch page that carries the token, never a command line
  const fs::path launchFile = dir / app::LaunchFileName;
  app::WindowSupervisor windows(
      srv, exitWait, log, page,
      [&launchFile, target = app::launchTarget(baseAddr, token)] { return app::writeLaunchPage(launchFile, target); },
      dir / "window-profile", {}, {},
      app::Background{.startHidden = cmd.background,
                      .keepRunning = [&settings] { return settings->Current()->RunInBackground; }});
  windows.Start();

  // 16. exit trigger; 19. the wait
  app::ExitCause cause = exitWait.wait();
  if (cause == app::ExitCause::Signal) log->Printf("收到系统信号");
  else if (cause == app::ExitCause::Quit) log->Printf("收到退出请求");

  // Exit 2. save the tracking state; a passing failure (a busy disk) gets two more tries.
  auto saved = st->Flush();
  for (int i = 0; i < 2 && !saved; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    saved = st->Flush();
  }
  if (!saved) log->Errorf("退出前保存状态失败: {}", saved.error().text);
  // The icon goes with the program (the process ends without destructors).
  if (tray) tray->Close();

  // Exit 3. close the HTTP server at once: no new connections, every event stream ends; requests
  // still running are not waited for.
  http.Close();
  hub.Close();
  // The token dies with this run; its launch page goes with it.
  std::error_code launchGone;
  fs::remove(launchFile, launchGone);

  log->Printf("=== 已退出 ===");
  // Exit 5. stop the periodic save
  st->StopSaving();
  log->Close();
  exitNow(0);
}
