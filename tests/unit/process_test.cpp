#include "base/process.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace starloom::base {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(RunCaptured, ArgumentsReachTheProgramUntouched) {
  TempDir tmp;
  auto echo = script(tmp.path(), "echo-args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; exit 3");
  auto r = runCaptured({echo.string(), "a b", "$HOME", "; rm -rf /", "", "\"q\""}, {}, 5s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->out, "[a b][$HOME][; rm -rf /][][\"q\"]");
  EXPECT_EQ(r->status, 3);
  EXPECT_FALSE(r->timedOut);
}

TEST(RunCaptured, ExtraEnvironmentWins) {
  TempDir tmp;
  ScopedEnv inherited("SLM_TEST_VALUE", "old");
  ScopedEnv other("SLM_TEST_OTHER", "kept");
  auto show = script(tmp.path(), "show", "printf '%s|%s' \"$SLM_TEST_VALUE\" \"$SLM_TEST_OTHER\"");
  auto r = runCaptured({show.string()}, {{"SLM_TEST_VALUE", "new"}}, 5s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->out, "new|kept");
  EXPECT_EQ(r->status, 0);
}

TEST(RunCaptured, StartFailureIsAnError) {
  auto r = runCaptured({"/no/such/program"}, {}, 5s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("/no/such/program"), std::string::npos);
}

TEST(RunCaptured, LimitKillsTheProgram) {
  TempDir tmp;
  auto slow = script(tmp.path(), "slow", "printf partial; exec /bin/sleep 30");
  auto started = std::chrono::steady_clock::now();
  auto r = runCaptured({slow.string()}, {}, 200ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->status, -1);
  EXPECT_EQ(r->out, "partial");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // Output closed early, exit late: still bounded by the limit.
  auto closes = script(tmp.path(), "closes", "exec >/dev/null; /bin/sleep 30");
  auto c = runCaptured({closes.string()}, {}, 200ms);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->timedOut);
}

TEST(FindExecutable, OnlyExecutableFilesOnPath) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "a" / "tool");  // a folder of that name
  fs::create_directories(tmp.path() / "b");
  std::ofstream(tmp.path() / "b" / "tool") << "not executable";
  fs::create_directories(tmp.path() / "c");
  auto good = script(tmp.path() / "c", "tool", "");
  script(tmp.path(), "tool", "");  // in the working folder only

  // Empty entries would mean the working folder, which holds a "tool" too.
  std::string path = fmt::format(":{}:{}::{}", (tmp.path() / "a").string(), (tmp.path() / "b").string(),
                                 (tmp.path() / "c").string());
  ScopedEnv env("PATH", path.c_str());
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto found = findExecutable("tool");
  fs::current_path(cwd);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, good);
  EXPECT_FALSE(findExecutable("missing-tool"));
}

TEST(WindowsCommandLine, Quoting) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {"plain", {"a.exe", "-x", "y"}, "a.exe -x y"},
      {"spaces", {"C:\\Program Files\\p.exe", "a b"}, "\"C:\\Program Files\\p.exe\" \"a b\""},
      {"empty argument", {"p", ""}, "p \"\""},
      {"quote", {"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
      {"backslashes stay unless before a quote", {"p", "C:\\dir\\"}, "p C:\\dir\\"},
      {"trailing backslashes doubled inside quotes", {"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
      {"backslashes before a quote", {"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowsCommandLine(c.argv), c.want);
  }
}

}  // namespace
}  // namespace starloom::base
