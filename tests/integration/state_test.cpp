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
  std::ofstream(home.configDir() / "config.json") << nlohmann::json{{"token", "ghp_it"}, {"proxyMode", "none"}}.dump();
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
