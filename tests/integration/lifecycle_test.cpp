#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "support/process.h"
#include "support/tempdir.h"

using namespace starloom::testing;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> baseEnv(const TempDir& tmp) {
  // No display and no browser: the program must not try to open a window.
  return {{"APPDATA", tmp.path().string()}, {"HOME", tmp.path().string()}, {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""}, {"BROWSER", ""}, {"SLM_API_BASE", ""}};
}

}  // namespace

TEST(Lifecycle, SignalEndsWithOrderlyExitLines) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    AppRun app{tmp.path()};
    Process p({SLM_BINARY}, baseEnv(tmp), tmp.path());
    ASSERT_TRUE(eventually([&] { return readText(app.logPath()).find("启动 ===") != std::string::npos; }, 10s));
    p.signal(sig);
    auto status = p.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    std::string log = readText(app.logPath());
    auto a = log.find("[INFO] 收到系统信号\r\n");
    auto b = log.find("[INFO] === 已退出 ===\r\n");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_TRUE(log.ends_with("=== 已退出 ===\r\n")) << log;
  }
}

TEST(Lifecycle, MalformedConfigLogsAndStaysUnchanged) {
  TempDir tmp;
  AppRun app{tmp.path()};
  std::filesystem::create_directories(app.configDir());
  const std::string broken = "{\"token\": ";
  { std::ofstream(app.configDir() / "config.json") << broken; }
  Process p({SLM_BINARY}, baseEnv(tmp), tmp.path());
  ASSERT_TRUE(eventually([&] { return readText(app.logPath()).find("加载配置失败: ") != std::string::npos; }, 10s));
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(10s), 0);
  EXPECT_NE(readText(app.logPath()).find("[ERROR] 加载配置失败: 解析配置失败: "), std::string::npos);
  EXPECT_EQ(readText(app.configDir() / "config.json"), broken);
}

TEST(Lifecycle, MissingConfigIsSilent) {
  TempDir tmp;
  AppRun app{tmp.path()};
  Process p({SLM_BINARY}, baseEnv(tmp), tmp.path());
  ASSERT_TRUE(eventually([&] { return readText(app.logPath()).find("启动 ===") != std::string::npos; }, 10s));
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(10s), 0);
  EXPECT_EQ(readText(app.logPath()).find("ERROR"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(app.configDir() / "config.json"));
}
