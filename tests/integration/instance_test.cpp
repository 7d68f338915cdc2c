// The real executable: its window, the single-instance hand-over, port choice and quit.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/http_server.h"
#include "window/window.h"
#include "support/app_runner.h"
#include "support/tempdir.h"

using namespace starloom;
using namespace starloom::testing;
namespace st = starloom::testing;
using namespace std::chrono_literals;

namespace {

httplib::Client clientFor(const std::string& base) {
  httplib::Client c(base);
  c.set_connection_timeout(2s);
  c.set_read_timeout(5s);
  return c;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat sb{};
  EXPECT_EQ(::lstat(p.c_str(), &sb), 0) << p;
  return sb.st_mode;
}

// Device and inode: a file replaced by a rename has a new one.
std::pair<dev_t, ino_t> fileId(const std::filesystem::path& p) {
  struct stat sb{};
  EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
  return {sb.st_dev, sb.st_ino};
}

// Other local users can read every process's command line and environment: the token is in
// neither for any browser start, nor in any file of the configuration folder but the
// owner-only launch page, where it rides only in the fragment.
void expectNoTokenOutside(const AppHome& home, const std::string& token) {
  ASSERT_FALSE(token.empty());
  for (const auto& call : home.browserCalls()) {
    for (const auto& a : call) EXPECT_EQ(a.find(token), std::string::npos) << a;
  }
  std::string envs = home.browserEnvironments();
  EXPECT_FALSE(envs.empty()) << "the stub records its environment";
  EXPECT_EQ(envs.find(token), std::string::npos);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.configDir())) {
    if (!e.is_regular_file() || e.path() == home.launchPage()) continue;
    EXPECT_EQ(st::readText(e.path()).find(token), std::string::npos) << e.path();
  }
  const std::string page = st::readText(home.launchPage());
  size_t n = 0;
  for (size_t p = page.find(token); p != std::string::npos; p = page.find(token, p + 1), n++) {
    EXPECT_EQ(page.substr(p - 3, 3), "#t=") << page;
  }
  EXPECT_GE(n, 1u);
}

}  // namespace

TEST(AppWindow, TokenTravelsOnlyInTheOwnerOnlyLaunchPage) {
  struct Case {
    const char* name;
    bool folderExists;  // left by an earlier version with mode 0755
  };
  const Case cases[] = {{"fresh configuration folder", false}, {"existing folder open to others", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHome home;
    if (c.folderExists) {
      std::filesystem::create_directories(home.configDir());
      ASSERT_EQ(::chmod(home.configDir().c_str(), 0755), 0);
    }
    RunningApp app(home);
    ASSERT_TRUE(home.waitBrowserCalls(1)) << home.log();
    ASSERT_TRUE(app.waitLog("本地服务已启动: "));
    EXPECT_EQ(modeOf(home.configDir()) & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(modeOf(home.launchPage())));
    EXPECT_EQ(modeOf(home.launchPage()) & 07777, 0600u);
    const std::string token = home.launchToken();
    expectNoTokenOutside(home, token);
    EXPECT_NE(st::readText(home.launchPage()).find("location.replace(\"" + app.baseAddress() + "/#t=" + token + "\")"),
              std::string::npos);
    // The token in the page is the one the server takes.
    auto hb = clientFor(app.baseAddress()).Get("/api/heartbeat", {{"X-App-Token", token}});
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->status, 200);

    app.process().signal(SIGTERM);
    EXPECT_EQ(app.wait(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(home.launchPage())) << "the token ends with its run";
  }
}

TEST(AppWindow, StubGetsFlagsAndClosingTheWindowEndsTheProgram) {
  AppHome home;
  auto started = std::chrono::steady_clock::now();
  RunningApp app(home);
  ASSERT_TRUE(home.waitBrowserCalls(1)) << home.log();
  ASSERT_TRUE(app.waitLog("本地服务已启动: "));
  const std::string base = app.baseAddress();
  EXPECT_EQ(base, "http://127.0.0.1:17653");

  auto args = home.browserCalls().at(0);
  ASSERT_GE(args.size(), 11u);
  const std::string token = home.launchToken();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << st::readText(home.launchPage());
  // The flags themselves are the window module's (its unit test lists them); the program
  // must pass exactly those, for the launch page and the profile beside the settings.
  EXPECT_EQ(args, window::browserArgs("file://" + home.launchPage().string(),
                                      (home.configDir() / "window-profile").string(), 1200, 820, ::geteuid() == 0));
  EXPECT_TRUE(std::filesystem::is_directory(home.configDir() / "window-profile"));

  // The page is served with that token.
  auto c = clientFor(base);
  auto hb = c.Get("/api/heartbeat", {{"X-App-Token", token}});
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->status, 200);

  // The user closes the window well after the hand-over threshold.
  std::this_thread::sleep_until(started + 3s);
  ::kill(home.browserPids().at(0), SIGTERM);
  auto status = app.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::string log = home.log();
  auto closed = log.find("[INFO] 退出信号: 窗口已关闭");
  auto done = log.find("[INFO] === 已退出 ===");
  ASSERT_NE(closed, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(closed, done);
  EXPECT_EQ(log.find(token), std::string::npos) << "the token never reaches the log";
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(app.process().stdoutText(), "") << "with a window, nothing goes to standard output";
}

TEST(AppWindow, HandOverSwitchesToHeartbeatAndQuitIsAnsweredFirst) {
  AppHome home;
  home.stubExitsAtOnce(true);
  RunningApp app(home);
  ASSERT_TRUE(app.waitLog("浏览器已把窗口转交给已有实例，启用心跳兜底")) << home.log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(app.process().running()) << "no heartbeat has arrived, so nothing expires";

  const std::string token = home.launchToken();
  auto c = clientFor(app.baseAddress());
  auto q = c.Post("/api/quit", {{"X-App-Token", token}}, "", "application/json");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
  EXPECT_EQ(q->body, "{\"ok\":true}\n");
  auto status = app.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::string log = home.log();
  auto quit = log.find("[INFO] 收到退出请求\r\n");
  ASSERT_NE(quit, std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] === 已退出 ===\r\n", quit), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST(AppWindow, SecondStartWakesTheFirstAndLeaves) {
  AppHome home;
  RunningApp first(home);
  ASSERT_TRUE(home.waitBrowserCalls(1));
  ASSERT_TRUE(first.waitLog("本地服务已启动: "));
  // The second start allows its probe 400 ms; under a sanitizer the first instance is slow for
  // a moment after launching the browser, so wait until it answers briskly.
  ASSERT_TRUE(eventually([&] {
    auto c = clientFor(first.baseAddress());
    c.set_read_timeout(std::chrono::milliseconds(200));
    return static_cast<bool>(c.Get("/api/ping"));
  }, 10s));

  const std::string token = home.launchToken();
  const auto pageBefore = fileId(home.launchPage());
  RunningApp second(home);
  auto status = second.wait(10s);
  ASSERT_TRUE(status.has_value()) << home.log();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(first.waitLog("[INFO] 收到唤起请求，重新打开窗口")) << home.log();
  ASSERT_TRUE(home.waitBrowserCalls(2)) << home.log();
  auto calls = home.browserCalls();
  EXPECT_EQ(calls[1], calls[0]) << "the same window again";
  // The launch page was put down afresh for the reopened window, with the same token.
  EXPECT_NE(fileId(home.launchPage()), pageBefore);
  EXPECT_EQ(home.launchToken(), token);
  expectNoTokenOutside(home, token);
  std::string log = home.log();
  EXPECT_NE(log.find("[INFO] 检测到已有实例，已唤起其窗口，本次退出"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_TRUE(first.process().running());

  first.process().signal(SIGTERM);
  EXPECT_EQ(first.wait(10s), 0);
}

TEST(AppWindow, SimultaneousStartsLeaveOneInstance) {
  for (int trial = 0; trial < 5; trial++) {
    SCOPED_TRACE(trial);
    AppHome home;
    RunningApp a(home);
    RunningApp b(home);
    // One of them leaves (having woken the other); the other serves.
    std::optional<int> status;
    RunningApp* left = nullptr;
    ASSERT_TRUE(eventually([&] {
      if (auto s = a.process().wait(0ms)) status = s, left = &a;
      else if (auto s2 = b.process().wait(0ms)) status = s2, left = &b;
      return status.has_value();
    }, 30s)) << home.log();
    EXPECT_EQ(*status, 0) << home.log();
    RunningApp& stays = left == &a ? b : a;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(stays.process().running()) << home.log();
    ASSERT_TRUE(stays.waitLog("[INFO] 收到唤起请求，重新打开窗口")) << home.log();
    std::string log = home.log();
    EXPECT_EQ(countOf(log, "本地服务已启动: "), 1u) << log;
    EXPECT_EQ(countOf(log, "检测到已有实例，已唤起其窗口，本次退出"), 1u) << log;
    stays.process().signal(SIGTERM);
    EXPECT_EQ(stays.wait(10s), 0);
  }
}

TEST(AppWindow, AFolderHeldByASilentProcessIsNeverShared) {
  // The first instance stops answering (stopped, or starved of its port): a second start never
  // runs beside it on the same folder; it waits for an answer, then says why it cannot start.
  AppHome home;
  RunningApp first(home);
  ASSERT_TRUE(first.waitLog("本地服务已启动: ")) << home.log();
  first.process().signal(SIGSTOP);
  RunningApp second(home);
  auto status = second.wait(40s);
  first.process().signal(SIGCONT);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second.process().stderrText().find("配置目录正被另一个 Starloom 进程使用，但它没有应答"), std::string::npos)
      << second.process().stderrText();
  EXPECT_EQ(countOf(home.log(), "本地服务已启动: "), 1u) << home.log();
  first.process().signal(SIGTERM);
  EXPECT_EQ(first.wait(10s), 0);
}

TEST(AppWindow, TakenPortsAreSkipped) {
  // Other programs hold the first two ports; the second one accepts but never answers.
  auto a = server::listenLoopback(17653);
  auto b = server::listenLoopback(17654);
  ASSERT_TRUE(a && b);
  AppHome home;
  RunningApp app(home);
  ASSERT_TRUE(app.waitLog("本地服务已启动: ")) << home.log();
  EXPECT_EQ(app.baseAddress(), "http://127.0.0.1:17655");
  app.process().signal(SIGINT);
  EXPECT_EQ(app.wait(10s), 0);
  ::close(*a);
  ::close(*b);
}

TEST(AppWindow, WithoutDesktopThePageAddressGoesToStandardOutput) {
  AppHome home;
  RunningApp app(home, {{"BROWSER", ""}});
  ASSERT_TRUE(app.waitLog("本地服务已启动: "));
  ASSERT_TRUE(eventually([&] { return !app.process().stdoutText().empty(); }, 5s));
  std::string out = app.process().stdoutText();
  EXPECT_TRUE(std::regex_match(out, std::regex("请在 Chromium 系浏览器.*中打开此地址 / Open this address in a Chromium-family browser: "
                                          "http://127\\.0\\.0\\.1:17653/\\?t=[0-9a-f]{32}\n"))) << out;
  EXPECT_TRUE(home.browserCalls().empty());
  app.process().signal(SIGINT);
  EXPECT_EQ(app.wait(10s), 0);
  EXPECT_EQ(home.log().find(tokenIn(out)), std::string::npos);
  EXPECT_EQ(home.log().find("ERROR"), std::string::npos) << home.log();
}
