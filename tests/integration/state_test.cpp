// The tracking state through the real executable: opening at start-up and saving on exit.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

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
