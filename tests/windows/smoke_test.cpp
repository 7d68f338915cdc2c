// The real starloom.exe under Wine, driven from Linux (Wine's sockets are the machine's):
// started with the stub browser at %LOCALAPPDATA%\Google\Chrome\Application\chrome.exe, it
// serves the page, refreshes against the fake GitHub, downloads into a folder with a Chinese
// name, keeps its files under %APPDATA%\Starloom, is woken by a second start and exits 0 on
// /api/quit with its state saved. Needs SLM_WINDOWS_EXE, SLM_WINDOWS_STUB and WINEPREFIX.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/fake_github.h"
#include "support/process.h"
#include "support/tempdir.h"

using namespace starloom::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using starloom::testsupport::FakeGitHub;
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string quoteShell(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard output of a shell command, without the trailing line end.
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string windowsEnv(const char* name) { return capture(std::string("wine cmd /c echo %") + name + "% 2>/dev/null"); }
fs::path unixPath(const std::string& windowsPath) { return capture("winepath -u " + quoteShell(windowsPath) + " 2>/dev/null"); }

// The subsystem field of the PE optional header: 2 is a GUI program (no console window).
int peSubsystem(const fs::path& exe) {
  std::string img = readText(exe);
  if (img.size() < 0x40) return -1;
  uint32_t pe = *reinterpret_cast<const uint32_t*>(img.data() + 0x3c);
  if (pe + 0x5e > img.size()) return -1;
  return *reinterpret_cast<const uint16_t*>(img.data() + pe + 0x5c);
}

struct WineApp {
  fs::path appdata;     // %APPDATA% on the Linux side
  fs::path configDir() const { return appdata / "Starloom"; }
  std::string log() const { return readText(configDir() / "app.log"); }
  bool waitLog(const std::string& needle, std::chrono::milliseconds limit = 60s) const {
    return eventually([&] { return log().find(needle) != std::string::npos; }, limit);
  }
  std::string baseAddress() const {
    static const std::string marker = "本地服务已启动: ";
    std::string l = log();
    auto pos = l.rfind(marker);
    if (pos == std::string::npos) return "";
    auto end = l.find_first_of("\r\n", pos);
    return l.substr(pos + marker.size(), end - pos - marker.size());
  }
};

// The session token reaches the window either in the page address or in the launch page the
// address names; both are looked at.
std::string tokenFromAppArg(const std::string& cmdline) {
  std::smatch m;
  if (std::regex_search(cmdline, m, std::regex(R"([?&]t=([0-9a-f]{32}))"))) return m[1];
  if (std::regex_search(cmdline, m, std::regex(R"(--app=file:///([^" ]+))"))) {
    std::string path = m[1];
    std::string decoded;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '%' && i + 2 < path.size()) {
        decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += path[i] == '/' ? '\\' : path[i];
      }
    }
    std::string page = readText(unixPath(decoded));
    if (std::regex_search(page, m, std::regex(R"(([0-9a-f]{32}))"))) return m[1];
  }
  return "";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The stub where the program's own browser search finds it (no Edge, no Chrome in the prefix);
// returns the file where it records its starts.
fs::path installBrowserStub(const std::string& stub) {
  const fs::path localAppData = unixPath(windowsEnv("LOCALAPPDATA"));
  if (localAppData.empty()) return {};
  const fs::path chromeDir = localAppData / "Google" / "Chrome" / "Application";
  fs::remove_all(chromeDir);
  fs::create_directories(chromeDir);
  fs::copy_file(stub, chromeDir / "chrome.exe");
  return chromeDir / "calls.txt";
}

// Wine's programs see the test's X display: its notification area lives there.
std::map<std::string, std::string> wineEnv(const FakeGitHub& gh) {
  return {{"SLM_API_BASE", gh.baseURL()}, {"DISPLAY", env("DISPLAY")}};
}

}  // namespace

TEST(WindowsSmoke, StartServeRefreshDownloadWakeQuit) {
  const std::string exe = env("SLM_WINDOWS_EXE"), stub = env("SLM_WINDOWS_STUB");
  if (exe.empty() || stub.empty() || env("WINEPREFIX").empty()) GTEST_SKIP() << "run through scripts/test-windows";
  EXPECT_EQ(peSubsystem(exe), 2) << "starloom.exe must be a GUI program";

  WineApp app{unixPath(windowsEnv("APPDATA"))};
  ASSERT_FALSE(app.appdata.empty());
  fs::remove_all(app.configDir());
  const fs::path calls = installBrowserStub(stub);
  ASSERT_FALSE(calls.empty());

  // The download folder has a Chinese name: paths must reach Windows as UTF-16.
  const std::string downloadDirWin = "C:\\星标下载";
  const fs::path downloadDir = unixPath(downloadDirWin);
  fs::remove_all(downloadDir);

  FakeGitHub gh(FakeGitHub::Options{.token = "ghp_smoke"});
  gh.populate(2, 1);
  fs::create_directories(app.configDir());
  std::ofstream(app.configDir() / "config.json")
      << json{{"token", "ghp_smoke"}, {"downloadDir", downloadDirWin}, {"proxyMode", "none"}, {"autoRefreshHours", 0}}.dump();

  TempDir out;
  Process first({"/usr/bin/wine", exe}, wineEnv(gh), out.path());

  ASSERT_TRUE(app.waitLog("本地服务已启动: ")) << app.log() << first.stderrText();
  ASSERT_TRUE(eventually([&] { return !readText(calls).empty(); }, 60s)) << app.log();
  const std::string cmdline = lines(readText(calls)).front();
  {
    SCOPED_TRACE(cmdline);
    std::string profile = "--user-data-dir=" + windowsEnv("APPDATA") + "\\Starloom\\window-profile";
    for (std::string flag : {std::string("--app="), profile, std::string("--window-size=1200,820"),
                             std::string("--no-first-run"), std::string("--no-default-browser-check"),
                             std::string("--no-service-autorun"), std::string("--disable-extensions"),
                             std::string("--disable-sync"), std::string("--disable-default-apps"),
                             std::string("--disable-features=msEdgeSplitScreen,msEdgeFirstRunExperience"),
                             std::string("--disable-background-mode")}) {
      EXPECT_NE(cmdline.find(flag), std::string::npos) << flag;
    }
  }
  const std::string token = tokenFromAppArg(cmdline);
  ASSERT_EQ(token.size(), 32u) << cmdline;
  EXPECT_EQ(app.log().find(token), std::string::npos) << "the token is never logged";

  httplib::Client c(app.baseAddress());
  c.set_read_timeout(30s);
  const httplib::Headers auth = {{"X-App-Token", token}};

  // The page and the identity answer.
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  auto ping = c.Get("/api/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(json::parse(ping->body)["app"], "Starloom");

  // A refresh against the fake GitHub.
  auto refresh = c.Post("/api/refresh", auth, "{}", "application/json");
  ASSERT_TRUE(refresh);
  ASSERT_EQ(refresh->status, 200) << refresh->body;
  json state;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = c.Get("/api/state", auth);
        if (!r || r->status != 200) return false;
        state = json::parse(r->body, nullptr, false);
        if (!state.is_object() || !state.contains("repos") || state["repos"].size() != 2) return false;
        for (const auto& repo : state["repos"]) {
          if (repo.value("latestTag", "").empty()) return false;
        }
        return true;
      },
      60s))
      << state.dump() << app.log();
  EXPECT_FALSE(gh.requests("/user/starred").empty());
  EXPECT_EQ(gh.requests("/repos/owner0/repo0/releases").at(0).header("authorization"), "Bearer ghp_smoke");

  // A download into the Chinese-named folder.
  auto dl = c.Post("/api/download", auth, R"({"repo":"owner0/repo0"})", "application/json");
  ASSERT_TRUE(dl);
  ASSERT_EQ(dl->status, 200) << dl->body;
  json task = json::parse(dl->body)["task"];
  const std::string taskPath = task["path"];
  EXPECT_TRUE(taskPath.starts_with(downloadDirWin + "\\")) << taskPath;
  json done;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = c.Get("/api/downloads", auth);
        if (!r) return false;
        json l = json::parse(r->body, nullptr, false);
        if (!l.is_object() || l["tasks"].empty() || l["tasks"][0]["status"] != "done") return false;
        done = l["tasks"][0];
        return true;
      },
      60s))
      << app.log();
  const fs::path landed = unixPath(taskPath);
  ASSERT_TRUE(fs::exists(landed)) << landed;
  EXPECT_GT(done["total"].get<int64_t>(), 0);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(landed)), done["total"].get<int64_t>());
  EXPECT_FALSE(fs::exists(landed.string() + ".part"));

  // The program's files under %APPDATA%\Starloom.
  ASSERT_TRUE(eventually([&] { return fs::exists(app.configDir() / "state.json"); }, 30s));
  EXPECT_TRUE(fs::exists(app.configDir() / "config.json"));
  EXPECT_TRUE(fs::is_directory(app.configDir() / "window-profile"));

  // A second start wakes the first and exits.
  {
    Process second({"/usr/bin/wine", exe}, wineEnv(gh), out.path());
    EXPECT_EQ(second.wait(60s), 0);
  }
  EXPECT_TRUE(app.waitLog("收到唤起请求，重新打开窗口")) << app.log();
  EXPECT_TRUE(app.waitLog("检测到已有实例，已唤起其窗口，本次退出")) << app.log();
  EXPECT_TRUE(eventually([&] { return lines(readText(calls)).size() >= 2; }, 30s)) << readText(calls);

  // Quit: answered, then an orderly exit with the state saved.
  auto quit = c.Post("/api/quit", auth, "{}", "application/json");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200);
  EXPECT_EQ(first.wait(60s), 0) << app.log();
  std::string log = app.log();
  EXPECT_NE(log.find("[INFO] 收到退出请求"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("=== 已退出 ===\r\n")) << log;
  json saved = json::parse(readText(app.configDir() / "state.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_NE(saved.dump().find("owner0/repo0"), std::string::npos);
}

// Started with --background: no window, the icon in the notification area; its 立即检查 checks
// against the fake GitHub and its 退出 ends the program with status 0 and the results saved. A
// second run ends with the session, its state saved too.
TEST(WindowsSmoke, BackgroundIconCheckQuitSessionEnd) {
  const std::string exe = env("SLM_WINDOWS_EXE"), stub = env("SLM_WINDOWS_STUB"), probe = env("SLM_WINDOWS_TRAY_PROBE");
  if (exe.empty() || stub.empty() || probe.empty() || env("WINEPREFIX").empty())
    GTEST_SKIP() << "run through scripts/test-windows";
  if (env("DISPLAY").empty()) GTEST_SKIP() << "Wine's notification area needs an X display";

  WineApp app{unixPath(windowsEnv("APPDATA"))};
  ASSERT_FALSE(app.appdata.empty());
  fs::remove_all(app.configDir());
  const fs::path calls = installBrowserStub(stub);
  ASSERT_FALSE(calls.empty());

  FakeGitHub gh(FakeGitHub::Options{.token = "ghp_smoke"});
  gh.populate(2, 1);
  fs::create_directories(app.configDir());
  // Background off: the command line alone shows the icon.
  std::ofstream(app.configDir() / "config.json")
      << json{{"token", "ghp_smoke"}, {"proxyMode", "none"}, {"autoRefreshHours", 0}, {"notify", true}}.dump();

  TempDir out;
  auto tray = [&](const std::string& what) {
    return Process({"/usr/bin/wine", probe, what}, wineEnv(gh), out.path()).wait(60s);
  };
  auto savedState = [&] { return json::parse(readText(app.configDir() / "state.json"), nullptr, false); };

  {
    Process app1({"/usr/bin/wine", exe, "--background"}, wineEnv(gh), out.path());
    ASSERT_TRUE(app.waitLog("本地服务已启动: ")) << app.log() << app1.stderrText();
    EXPECT_TRUE(app.waitLog("以后台模式启动，不打开窗口")) << app.log();
    ASSERT_TRUE(eventually([&] { return tray("present") == 0; }, 60s)) << "no icon in the notification area\n"
                                                                         << app.log();
    EXPECT_TRUE(gh.requests("/user/starred").empty()) << "nothing checked before asked";

    ASSERT_EQ(tray("check"), 0);
    ASSERT_TRUE(eventually([&] { return gh.requests("/repos/owner1/repo1/releases").size() > 0; }, 60s)) << app.log();
    ASSERT_TRUE(app.waitLog("刷新结束: 共 2，")) << app.log();

    ASSERT_EQ(tray("quit"), 0);
    EXPECT_EQ(app1.wait(60s), 0) << app.log();
  }
  std::string log = app.log();
  EXPECT_NE(log.find("退出信号: 通知区域菜单：退出"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("=== 已退出 ===\r\n")) << log;
  EXPECT_TRUE(readText(calls).empty()) << "a window was opened: " << readText(calls);
  EXPECT_EQ(tray("present"), 2) << "the icon's window went with the program";
  json saved = savedState();
  ASSERT_TRUE(saved.is_object());
  ASSERT_EQ(saved["repos"].size(), 2u) << saved.dump();
  for (const auto& r : saved["repos"]) EXPECT_FALSE(r.value("latestTag", "").empty()) << r.dump();

  // The second run ends with the session, in the same orderly way.
  fs::remove(app.configDir() / "app.log");
  {
    Process app2({"/usr/bin/wine", exe, "--background"}, wineEnv(gh), out.path());
    ASSERT_TRUE(eventually([&] { return tray("present") == 0; }, 60s)) << app.log();
    ASSERT_EQ(tray("endsession"), 0) << "the program held the session's end up";
    EXPECT_EQ(app2.wait(60s), 0) << app.log();
  }
  log = app.log();
  EXPECT_NE(log.find("退出信号: 系统会话结束"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("=== 已退出 ===\r\n")) << log;
  EXPECT_TRUE(savedState().is_object());
}
