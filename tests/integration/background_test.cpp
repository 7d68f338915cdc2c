// Running without a window through the real executable: --background, the system
// notification for news over a private session bus, the window's loss in the background, and
// the login entry that follows the setting.
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "support/app_runner.h"
#include "support/fake_github.h"
#include "support/fake_notifications.h"
#include "support/tempdir.h"

using namespace starloom::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace build = starloom::build;
using starloom::testsupport::FakeGitHub;

namespace {

FakeGitHub::ReleaseDef release(std::string tag) {
  FakeGitHub::ReleaseDef d;
  d.tag = tag;
  d.assets = {{"tool-" + tag + "-windows-x64.zip", 4096}};
  return d;
}

void writeConfig(const AppHome& home, nlohmann::json extra) {
  fs::create_directories(home.configDir());
  nlohmann::json cfg = {{"token", "ghp_it"}, {"proxyMode", "none"}, {"autoRefreshHours", 6}, {"notify", true},
                        {"runInBackground", true}};
  cfg.update(extra);
  std::ofstream(home.configDir() / "config.json") << cfg.dump();
}

fs::path autostartFile(const AppHome& home) {
  return home.appdata() / ".config" / "autostart" / (std::string(build::AppID) + ".desktop");
}

int post(const std::string& base, const std::string& token, const std::string& path, const std::string& body) {
  httplib::Client c(base);
  c.set_read_timeout(10s);
  auto r = c.Post(path, {{"X-App-Token", token}}, body, "application/json");
  return r ? r->status : 0;
}

}  // namespace

TEST(Background, NewsWithoutAWindowBecomesOneSystemNotification) {
  FakeNotifications bus;
  ASSERT_FALSE(bus.address().empty()) << "no private session bus";
  FakeGitHub gh;
  gh.star("acme/tool");
  gh.setReleases("acme/tool", {gh.makeRelease("acme/tool", release("v1"))});
  AppHome home;
  writeConfig(home, nlohmann::json::object());
  const std::map<std::string, std::string> env = {
      {"SLM_API_BASE", gh.baseURL()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"XDG_CONFIG_HOME", ""}};
  {
    SCOPED_TRACE("the first check sees the list: nothing is news yet");
    RunningApp app(home, env, {"--background", "--unknown"});
    ASSERT_TRUE(app.waitLog("刷新结束: 共 1", 30s)) << home.log();
    EXPECT_NE(app.process().stderrText().find("忽略未知的命令行参数: --unknown"), std::string::npos);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(home.browserCalls().empty()) << "--background opens no window";
    EXPECT_TRUE(bus.calls().empty());
    app.process().signal(SIGTERM);
    ASSERT_EQ(app.wait(10s), 0);
  }
  // A release while the program was away, and the last check long ago: the start checks at once.
  auto state = nlohmann::json::parse(readText(home.configDir() / "state.json"));
  state["lastRefresh"] = "2000-01-01T00:00:00Z";
  std::ofstream(home.configDir() / "state.json") << state.dump();
  gh.pushRelease("acme/tool", gh.makeRelease("acme/tool", release("v2")));

  RunningApp app(home, env, {"--background"});
  ASSERT_TRUE(bus.waitCalls(1, 30s)) << home.log();
  ASSERT_TRUE(app.waitLog("刷新结束: 共 1"));
  std::this_thread::sleep_for(500ms);
  auto calls = bus.calls();
  ASSERT_EQ(calls.size(), 1u) << "one notification";
  EXPECT_EQ(calls[0].app, "Starloom");
  EXPECT_EQ(calls[0].summary, "发现 1 个仓库有新版本");
  EXPECT_EQ(calls[0].body, "acme/tool");
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "打开"}));
  EXPECT_TRUE(home.browserCalls().empty());

  // Another program's notification's action opens nothing; ours opens the window on the
  // launch page.
  bus.invoke(calls[0].id + 100, "default");
  bus.invoke(calls[0].id, "default");
  ASSERT_TRUE(home.waitBrowserCalls(1)) << home.log();
  std::this_thread::sleep_for(500ms);
  auto opened = home.browserCalls();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].at(0), "--app=file://" + home.launchPage().string());
  EXPECT_TRUE(std::regex_match(home.launchToken(), std::regex("[0-9a-f]{32}")));
  app.process().signal(SIGTERM);
  EXPECT_EQ(app.wait(10s), 0);
}

TEST(Background, ClosingTheWindowKeepsTheProgramUntilQuit) {
  AppHome home;
  writeConfig(home, {{"token", ""}, {"startAtLogin", true}});
  auto started = std::chrono::steady_clock::now();
  RunningApp app(home, {{"XDG_CONFIG_HOME", ""}});
  ASSERT_TRUE(home.waitBrowserCalls(1)) << home.log();
  ASSERT_TRUE(app.waitLog("本地服务已启动: "));
  const std::string token = home.launchToken();

  // The login entry names this executable and passes the entry checker.
  const fs::path entry = autostartFile(home);
  ASSERT_TRUE(fs::exists(entry)) << home.log();
  std::string text = readText(entry);
  EXPECT_NE(text.find("\nExec=" + fs::canonical(SLM_BINARY).string() + " --background\n"), std::string::npos) << text;
  EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "' >&2").c_str()), 0) << text;

  // The setting removes it and writes it again.
  const std::string base = app.baseAddress();
  EXPECT_EQ(post(base, token, "/api/config", R"({"token":"__KEEP__","proxyMode":"none","startAtLogin":false})"), 200);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(nlohmann::json::parse(readText(home.configDir() / "config.json"))["startAtLogin"], false);
  EXPECT_EQ(post(base, token, "/api/config", R"({"token":"__KEEP__","proxyMode":"none","startAtLogin":true})"), 200);
  EXPECT_TRUE(fs::exists(entry));

  // The window closes: the program stays; the page's quit ends it.
  std::this_thread::sleep_until(started + 3s);
  ::kill(home.browserPids().at(0), SIGTERM);
  ASSERT_TRUE(app.waitLog("窗口已关闭，继续在后台运行")) << home.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app.process().running());
  EXPECT_EQ(post(base, token, "/api/quit", ""), 200);
  EXPECT_EQ(app.wait(10s), 0);
  EXPECT_NE(home.log().find("=== 已退出 ==="), std::string::npos);
}
