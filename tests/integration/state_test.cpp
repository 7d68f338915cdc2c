// The tracking state through the real executable: opening at start-up and saving on exit.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/app_runner.h"
#include "support/fake_github.h"
#include "support/live_server.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "base/time.h"

using namespace starloom::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> baseEnv(const TempDir& tmp) {
  return {{"APPDATA", tmp.path().string()}, {"HOME", tmp.path().string()}, {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""}, {"BROWSER", ""}, {"SLM_API_BASE", ""}};
}

bool logHas(const AppRun& app, const std::string& text) {
  return readText(app.logPath()).find(text) != std::string::npos;
}

}  // namespace

TEST(StateFile, CorruptFileIsMovedAsideAndTheProgramRuns) {
  TempDir tmp;
  AppRun app{tmp.path()};
  fs::create_directories(app.configDir());
  const std::string broken = "{\"repos\":[{\"fullName\":";
  { std::ofstream(app.configDir() / "state.json") << broken; }
  Process p({SLM_BINARY}, baseEnv(tmp), tmp.path());
  ASSERT_TRUE(eventually([&] { return logHas(app, "[INFO] 状态文件损坏，已备份为 state.json.broken: "); }, 10s))
      << readText(app.logPath());
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(10s), 0);
  EXPECT_EQ(readText(app.configDir() / "state.json.broken"), broken);
  EXPECT_FALSE(fs::exists(app.configDir() / "state.json")) << "nothing changed, nothing written";
}

TEST(StateFile, UnreadableFileEndsWithStatusOne) {
  TempDir tmp;
  AppRun app{tmp.path()};
  fs::create_directories(app.configDir() / "state.json");  // a folder cannot be read as the file
  Process p({SLM_BINARY}, baseEnv(tmp), tmp.path());
  auto status = p.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.stderrText().find("打开状态文件失败: 读取状态文件失败: "), std::string::npos) << p.stderrText();
  EXPECT_TRUE(logHas(app, "[ERROR] 打开状态文件失败: 读取状态文件失败: "));
  EXPECT_FALSE(logHas(app, "=== 已退出 ==="));
}

TEST(StateFile, ValidFileIsLoadedAndLeftAsItWas) {
  TempDir tmp;
  AppRun app{tmp.path()};
  fs::create_directories(app.configDir());
  const std::string text =
      R"({"version":1,"updatedAt":"2024-01-01T00:00:00Z","repos":[{"fullName":"a/b","latestTag":"2","seenTag":"1"}]})";
  { std::ofstream(app.configDir() / "state.json") << text; }
  Process p({SLM_BINARY}, baseEnv(tmp), tmp.path());
  ASSERT_TRUE(eventually([&] { return logHas(app, "启动 ==="); }, 10s));
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(10s), 0);
  EXPECT_EQ(readText(app.configDir() / "state.json"), text);
  EXPECT_FALSE(logHas(app, "ERROR"));
}

// The whole road of a refresh through the real executable: the page's request, the run against
// the hosting service (SLM_API_BASE points at the fake), the events, the state reply, the
// read mark, and the state saved on the way out.
TEST(StateFile, RefreshThroughTheProgram) {
  starloom::testsupport::FakeGitHub gh;
  gh.star("acme/tool");
  gh.setReleases("acme/tool", {gh.makeRelease("acme/tool", [] {
                   starloom::testsupport::FakeGitHub::ReleaseDef s;
                   s.tag = "v1";
                   s.assets = {{"tool-v1-windows-x64.zip", 4096}};
                   return s;
                 }())});
  gh.star("acme/notes");
  gh.setReleases("acme/notes", {});
  gh.setReadmeCommits("acme/notes", {gh.makeCommit("acme/notes", "n1", "docs", "A", "2024-01-01T00:00:00Z")});

  AppHome home;
  fs::create_directories(home.configDir());
  std::ofstream(home.configDir() / "config.json")
      << nlohmann::json{{"token", "ghp_it"}, {"proxyMode", "none"}, {"autoRefreshHours", 0}}.dump();
  RunningApp app(home, {{"SLM_API_BASE", gh.baseURL()}});
  ASSERT_TRUE(home.waitBrowserCalls(1)) << home.log();
  ASSERT_TRUE(app.waitLog("本地服务已启动: "));
  const std::string token = app.token();
  const std::string base = app.baseAddress();
  const int port = app.port();
  starloom::testsupport::EventStream events(port, token);
  ASSERT_TRUE(events.waitText(": connected"));
  httplib::Client c(base);
  c.set_read_timeout(10s);
  httplib::Headers auth = {{"X-App-Token", token}};

  auto refresh = [&](size_t doneBefore) {
    auto r = c.Post("/api/refresh", auth, "", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(eventually([&] {
      size_t n = 0;
      for (auto& e : events.events()) n += nlohmann::json::parse(e)["type"] == "refresh-done";
      return n > doneBefore;
    }, 20s)) << events.text();
  };
  auto state = [&] { return nlohmann::json::parse(c.Get("/api/state", auth)->body); };

  refresh(0);
  auto s = state();
  EXPECT_EQ(s["counts"]["all"], 2);
  EXPECT_EQ(s["counts"]["update"], 0);
  EXPECT_EQ(s["counts"]["readme"], 1);
  EXPECT_EQ(s["user"], "starloom-tester");

  gh.pushRelease("acme/tool", gh.makeRelease("acme/tool", [] {
                   starloom::testsupport::FakeGitHub::ReleaseDef s;
                   s.tag = "v2";
                   s.assets = {{"tool-v2-windows-x64.zip", 4096}};
                   return s;
                 }()));
  refresh(1);
  s = state();
  EXPECT_EQ(s["counts"]["update"], 1);
  EXPECT_EQ(s["repos"][0]["fullName"], "acme/tool");
  EXPECT_EQ(s["repos"][0]["downloads"][0]["platform"], "windows-x64");
  std::string text = events.text();
  for (const char* type : {"\"progress\"", "\"state-changed\"", "\"refresh-done\""})
    EXPECT_NE(text.find(type), std::string::npos) << type;

  auto read = c.Post("/api/read", auth, R"({"repo":"acme/tool"})", "application/json");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(state()["counts"]["update"], 0);

  app.process().signal(SIGTERM);
  ASSERT_EQ(app.wait(10s), 0);
  auto saved = nlohmann::json::parse(readText(home.configDir() / "state.json"));
  ASSERT_EQ(saved["repos"].size(), 2u);
  for (auto& r : saved["repos"]) {
    if (r["fullName"] == "acme/tool") {
      EXPECT_EQ(r["seenTag"], "v2") << "the read mark was saved on the way out";
    }
  }
}

namespace {

using starloom::testsupport::FakeGitHub;

FakeGitHub::ReleaseDef releaseDef(std::string tag, bool prerelease, std::string file) {
  FakeGitHub::ReleaseDef s;
  s.tag = std::move(tag);
  s.prerelease = prerelease;
  s.assets = {{std::move(file), 4096}};
  return s;
}

// The page's side of a running program: its requests, and the events it hears.
struct PageClient {
  PageClient(RunningApp& app)
      : token(app.token()), c(app.baseAddress()), events(app.port(), token) {
    c.set_read_timeout(10s);
  }
  httplib::Headers auth() const { return {{"X-App-Token", token}}; }
  nlohmann::json state() { return nlohmann::json::parse(c.Get("/api/state", auth())->body); }
  nlohmann::json repo(const std::string& name) {
    nlohmann::json s = state();
    for (auto& r : s["repos"])
      if (r["fullName"] == name) return r;
    return nullptr;
  }
  int post(const std::string& path, const nlohmann::json& body) {
    auto r = c.Post(path, auth(), body.dump(), "application/json");
    return r ? r->status : 0;
  }
  size_t runsDone() {
    size_t n = 0;
    for (auto& e : events.events()) n += nlohmann::json::parse(e)["type"] == "refresh-done";
    return n;
  }
  bool refresh() {
    size_t before = runsDone();
    if (post("/api/refresh", nlohmann::json::object()) != 200) return false;
    return eventually([&] { return runsDone() > before; }, 20s);
  }

  std::string token;
  httplib::Client c;
  starloom::testsupport::EventStream events;
};

void writeConfig(const AppHome& home, nlohmann::json extra) {
  fs::create_directories(home.configDir());
  nlohmann::json cfg = {{"token", "ghp_it"}, {"proxyMode", "none"}, {"autoRefreshHours", 0}};
  cfg.update(extra);
  std::ofstream(home.configDir() / "config.json") << cfg.dump();
}

}  // namespace

// Muting and the pre-release setting through the real executable: a muted repository is still
// checked but never counted as new, and switching the setting re-derives every latest release
// from what is stored, with no request to the hosting service; both survive a restart.
TEST(StateFile, MutingAndPrereleasesThroughTheProgram) {
  FakeGitHub gh;
  gh.star("acme/tool");
  gh.setReleases("acme/tool", {gh.makeRelease("acme/tool", releaseDef("v1", false, "tool-v1-windows-x64.zip"))});
  gh.star("acme/beta");
  gh.setReleases("acme/beta", {gh.makeRelease("acme/beta", releaseDef("v3-rc1", true, "beta-v3-rc1-windows-x64.zip")),
                               gh.makeRelease("acme/beta", releaseDef("v2", false, "beta-v2-windows-x64.zip"))});
  AppHome home;
  writeConfig(home, nlohmann::json::object());
  {
    RunningApp app(home, {{"SLM_API_BASE", gh.baseURL()}});
    ASSERT_TRUE(home.waitBrowserCalls(1)) << home.log();
    ASSERT_TRUE(app.waitLog("本地服务已启动: "));
    PageClient page(app);
    ASSERT_TRUE(page.events.waitText(": connected"));
    ASSERT_TRUE(page.refresh()) << page.events.text();

    auto beta = page.repo("acme/beta");
    EXPECT_EQ(beta["latestTag"], "v2") << "pre-releases do not count by default";
    EXPECT_EQ(beta["prerelease"], false);
    EXPECT_EQ(beta["muted"], false);

    // Muted, then a new release: checked (the data is current) but not news.
    EXPECT_EQ(page.post("/api/mute", {{"repo", "ACME/tool"}, {"muted", true}}), 200);
    EXPECT_EQ(page.post("/api/mute", {{"repo", "acme/nothing"}, {"muted", true}}), 404);
    gh.pushRelease("acme/tool", gh.makeRelease("acme/tool", releaseDef("v2", false, "tool-v2-windows-x64.zip")));
    ASSERT_TRUE(page.refresh());
    auto tool = page.repo("acme/tool");
    EXPECT_EQ(tool["muted"], true);
    EXPECT_EQ(tool["latestTag"], "v2");
    EXPECT_EQ(tool["hasUpdate"], false);
    EXPECT_EQ(page.state()["counts"]["update"], 0);
    auto summaries = page.events.text();
    EXPECT_EQ(summaries.find("\"news\":[\"acme/tool\"]"), std::string::npos) << summaries;

    // The pre-release setting: the saved list decides at once, without asking GitHub.
    const size_t asked = gh.requests("/repos/").size();
    auto saved = page.c.Post("/api/config", page.auth(),
                             R"({"token":"__KEEP__","proxyMode":"none","includePrereleases":true})", "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    beta = page.repo("acme/beta");
    EXPECT_EQ(beta["latestTag"], "v3-rc1");
    EXPECT_EQ(beta["prerelease"], true);
    EXPECT_EQ(beta["hasUpdate"], true) << "an unseen pre-release is news";
    ASSERT_FALSE(beta["downloads"].empty());
    EXPECT_EQ(beta["downloads"][0]["name"], "beta-v3-rc1-windows-x64.zip");
    EXPECT_EQ(gh.requests("/repos/").size(), asked);
    EXPECT_NE(page.events.text().find("\"state-changed\""), std::string::npos);

    app.process().signal(SIGTERM);
    ASSERT_EQ(app.wait(10s), 0);
  }

  // Both kept across a restart and a starred-list sync.
  RunningApp app(home, {{"SLM_API_BASE", gh.baseURL()}});
  ASSERT_TRUE(home.waitBrowserCalls(2)) << home.log();
  ASSERT_TRUE(app.waitLog("本地服务已启动: "));
  PageClient page(app);
  ASSERT_TRUE(page.events.waitText(": connected"));
  EXPECT_EQ(page.repo("acme/tool")["muted"], true);
  EXPECT_EQ(page.repo("acme/beta")["latestTag"], "v3-rc1");
  ASSERT_TRUE(page.refresh());
  EXPECT_EQ(page.repo("acme/tool")["muted"], true);
  EXPECT_EQ(page.repo("acme/beta")["latestTag"], "v3-rc1");
  EXPECT_EQ(page.post("/api/mute", {{"repo", "acme/tool"}, {"muted", false}}), 200);
  EXPECT_EQ(page.repo("acme/tool")["hasUpdate"], true) << "unmuting shows the current state at once";
  EXPECT_EQ(page.state()["counts"]["update"], 2);
  app.process().signal(SIGTERM);
  ASSERT_EQ(app.wait(10s), 0);
}

// Automatic checks through the real executable: the first one right after start-up, the next
// one planned an interval after it, and the end of the last run kept across a restart.
TEST(StateFile, AutomaticCheckAfterStartUp) {
  FakeGitHub gh;
  gh.star("acme/tool");
  gh.setReleases("acme/tool", {gh.makeRelease("acme/tool", releaseDef("v1", false, "tool-v1-windows-x64.zip"))});
  AppHome home;
  writeConfig(home, {{"autoRefreshHours", 3}});
  std::string lastRefresh, next;
  {
    RunningApp app(home, {{"SLM_API_BASE", gh.baseURL()}});
    ASSERT_TRUE(home.waitBrowserCalls(1)) << home.log();
    ASSERT_TRUE(app.waitLog("自动检查开始", 20s)) << home.log();
    ASSERT_TRUE(app.waitLog("刷新结束: ", 20s)) << home.log();
    PageClient page(app);
    nlohmann::json s;
    ASSERT_TRUE(eventually([&] {
      s = page.state();
      return s["refreshing"] == false && s["lastRefresh"] != "";
    }, 10s));
    EXPECT_EQ(s["counts"]["all"], 1);
    EXPECT_EQ(s["progress"]["automatic"], true);
    lastRefresh = s["lastRefresh"];
    next = s["nextRefreshAt"];
    auto last = starloom::base::parseRFC3339(lastRefresh);
    auto due = starloom::base::parseRFC3339(next);
    ASSERT_TRUE(last && due) << s.dump();
    EXPECT_EQ(*due - *last, std::chrono::hours(3));
    app.process().signal(SIGTERM);
    ASSERT_EQ(app.wait(10s), 0);
  }
  EXPECT_EQ(nlohmann::json::parse(readText(home.configDir() / "state.json"))["lastRefresh"], lastRefresh);

  // Restarted within the interval: the same plan, and no run.
  const size_t starred = gh.requests("/user/starred").size();
  RunningApp app(home, {{"SLM_API_BASE", gh.baseURL()}});
  ASSERT_TRUE(home.waitBrowserCalls(2)) << home.log();
  ASSERT_TRUE(app.waitLog("本地服务已启动: "));
  PageClient page(app);
  auto s = page.state();
  EXPECT_EQ(s["lastRefresh"], lastRefresh);
  EXPECT_EQ(s["nextRefreshAt"], next);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(gh.requests("/user/starred").size(), starred);
  EXPECT_EQ(home.log().find("自动检查开始", home.log().rfind("=== Starloom")), std::string::npos);

  // Turned off: nothing is planned.
  auto saved = page.c.Post("/api/config", page.auth(), R"({"token":"__KEEP__","proxyMode":"none","autoRefreshHours":0})",
                           "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(page.state()["nextRefreshAt"], "");
  app.process().signal(SIGTERM);
  ASSERT_EQ(app.wait(10s), 0);
}
