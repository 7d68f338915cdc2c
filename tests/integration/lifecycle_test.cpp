#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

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

TEST(Lifecycle, DamagedConfigIsSetAsideAndWhatReadsIsKept) {
  TempDir tmp;
  AppRun app{tmp.path()};
  std::filesystem::create_directories(app.configDir());
  // Cut inside the AI key: the token before it still reads; neither may reach the log.
  const std::string broken = "{\"token\": \"ghp_kept_secret_1\", \"concurrency\": \"8\", \"aiKey\": \"sk-cut-secret-";
  { std::ofstream(app.configDir() / "config.json") << broken; }
  Process p({SLM_BINARY}, baseEnv(tmp), tmp.path());
  ASSERT_TRUE(eventually([&] { return readText(app.logPath()).find("本地服务已启动") != std::string::npos; }, 10s));
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(10s), 0);
  const std::string log = readText(app.logPath());
  EXPECT_NE(log.find("[ERROR] 设置文件已损坏（"), std::string::npos) << log;
  EXPECT_NE(log.find("已备份为 config.json.broken"), std::string::npos) << log;
  EXPECT_EQ(log.find("ghp_kept_secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-cut-secret"), std::string::npos) << log;
  EXPECT_EQ(readText(app.configDir() / "config.json.broken"), broken);
  const std::string rewritten = readText(app.configDir() / "config.json");
  EXPECT_NE(rewritten.find("\"token\": \"ghp_kept_secret_1\""), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("\"concurrency\": 8"), std::string::npos) << rewritten;
}

TEST(Lifecycle, ReadOnlyConfigFolderIsReportedAtStartUp) {
  TempDir tmp;
  const std::filesystem::path appdata = tmp.path() / "ro";
  std::filesystem::create_directories(appdata);
  if (::mount("tmpfs", appdata.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  std::filesystem::create_directories(appdata / "Starloom");
  ASSERT_EQ(::mount(nullptr, appdata.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  auto env = baseEnv(tmp);
  env["APPDATA"] = appdata.string();
  Process p({SLM_BINARY}, env, tmp.path());
  ASSERT_TRUE(eventually([&] { return p.stderrText().find("配置目录不可写") != std::string::npos; }, 10s))
      << p.stderrText();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(10s), 0);
  ::umount2(appdata.c_str(), MNT_DETACH);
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
