#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "base/paths.h"
#include "base/process.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "window/window.h"

using namespace starloom;
using namespace std::chrono_literals;
namespace st = starloom::testing;
using st::ScopedEnv;
using st::TempDir;

namespace {

// A search environment over a table of variables, existing files and programs on the path.
struct FakeSystem {
  std::map<std::string, std::string> vars;
  std::set<std::string> files;
  std::map<std::string, std::string> onPath;

  window::SearchEnv env() const {
    return window::SearchEnv{
        .getenv =
            [this](std::string_view n) {
              auto it = vars.find(std::string(n));
              return it == vars.end() ? std::string() : it->second;
            },
        .isFile = [this](const std::string& p) { return files.contains(p); },
        .searchPath = [this](std::string_view n) -> std::optional<std::string> {
          auto it = onPath.find(std::string(n));
          if (it == onPath.end()) return std::nullopt;
          return it->second;
        },
    };
  }
};

const char* const edgeX86 = R"(C:\PF86\Microsoft\Edge\Application\msedge.exe)";
const char* const chromeX86 = R"(C:\PF86\Google\Chrome\Application\chrome.exe)";
const char* const edgePF = R"(C:\PF\Microsoft\Edge\Application\msedge.exe)";
const char* const chromeLocal = R"(C:\Users\u\AppData\Local\Google\Chrome\Application\chrome.exe)";

#ifndef _WIN32
void writeScript(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}
#endif

}  // namespace

TEST(Window, BrowserCommandLine) {
  std::vector<std::string> want = {
      "--app=http://127.0.0.1:17653/?t=abc",
      "--user-data-dir=/cfg/window-profile",
      "--window-size=1200,820",
      "--no-first-run",
      "--no-default-browser-check",
      "--no-service-autorun",
      "--disable-extensions",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-features=msEdgeSplitScreen,msEdgeFirstRunExperience",
      "--disable-background-mode",
      std::string("--class=") + build::AppID,
  };
  EXPECT_EQ(window::browserArgs("http://127.0.0.1:17653/?t=abc", "/cfg/window-profile", 1200, 820, false), want);
  want.push_back("--no-sandbox");
  EXPECT_EQ(window::browserArgs("http://127.0.0.1:17653/?t=abc", "/cfg/window-profile", 1200, 820, true), want);
}

TEST(Window, WindowsCandidateOrder) {
  const std::map<std::string, std::string> allVars = {
      {"ProgramFiles(x86)", R"(C:\PF86)"}, {"ProgramFiles", R"(C:\PF\)"}, {"LOCALAPPDATA", R"(C:\Users\u\AppData\Local)"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::set<std::string> files;
    std::map<std::string, std::string> onPath;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Chrome under ProgramFiles(x86) beats Edge under ProgramFiles", allVars, {chromeX86, edgePF}, {}, chromeX86},
      {"Edge before Chrome under the same root", allVars, {chromeX86, edgeX86}, {}, edgeX86},
      {"a folder named msedge.exe is skipped (not a file)", allVars, {chromeLocal}, {}, chromeLocal},
      {"ProgramFiles(x86) unset: the search starts at ProgramFiles",
       {{"ProgramFiles", R"(C:\PF86)"}},
       {edgeX86},
       {},
       edgeX86},
      {"then msedge.exe on the search path", allVars, {}, {{"msedge.exe", "D:\\bin\\msedge.exe"}, {"chrome.exe", "D:\\c.exe"}}, "D:\\bin\\msedge.exe"},
      {"then chrome.exe", {}, {}, {{"chrome.exe", "D:\\c.exe"}}, "D:\\c.exe"},
      {"nothing", allVars, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys{c.vars, c.files, c.onPath};
    EXPECT_EQ(window::findWindowsBrowser(sys.env()), c.want);
  }
  FakeSystem sys{allVars, {}, {}};
  EXPECT_EQ(window::windowsBrowserCandidates(sys.env()),
            (std::vector<std::string>{edgeX86, chromeX86, edgePF, R"(C:\PF\Google\Chrome\Application\chrome.exe)",
                                      R"(C:\Users\u\AppData\Local\Microsoft\Edge\Application\msedge.exe)", chromeLocal}));
}

TEST(Window, LinuxBrowserSearch) {
  const std::map<std::string, std::string> all = {
      {"my-browser", "/opt/b/my-browser"}, {"microsoft-edge", "/usr/bin/microsoft-edge"},
      {"google-chrome", "/usr/bin/google-chrome"}, {"chromium", "/usr/bin/chromium"},
      {"chromium-browser", "/usr/bin/chromium-browser"}};
  struct Case {
    const char* name;
    std::string browser;
    std::map<std::string, std::string> onPath;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"$BROWSER first", "my-browser", all, "/opt/b/my-browser"},
      {"its first colon-separated entry", "my-browser:firefox", all, "/opt/b/my-browser"},
      {"a $BROWSER that is not there falls through", "nowhere", all, "/usr/bin/microsoft-edge"},
      {"edge before chrome", "", all, "/usr/bin/microsoft-edge"},
      {"chrome before chromium", "", {{"google-chrome", "/g"}, {"chromium", "/c"}}, "/g"},
      {"chromium-browser last", "", {{"chromium-browser", "/cb"}}, "/cb"},
      {"nothing", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys{{{"BROWSER", c.browser}}, {}, c.onPath};
    EXPECT_EQ(window::findLinuxBrowser(sys.env()), c.want);
  }
}

TEST(Window, ShellActionCommandLines) {
  const std::string file = R"(C:\Users\u\下载\a b.zip)";
  EXPECT_EQ(window::openURLArgs(R"(C:\Windows)", "https://github.com/o/r"),
            (std::vector<std::string>{R"(C:\Windows\System32\rundll32.exe)", "url.dll,FileProtocolHandler",
                                      "https://github.com/o/r"}));
  EXPECT_EQ(window::revealFileArgs(R"(C:\Windows)", file),
            (std::vector<std::string>{R"(C:\Windows\explorer.exe)", "/select," + file}));
  EXPECT_EQ(window::openDirArgs(R"(C:\Windows)", R"(D:\下载)"),
            (std::vector<std::string>{R"(C:\Windows\explorer.exe)", R"(D:\下载)"}));
  // Without SystemRoot the programs are left to the search path.
  EXPECT_EQ(window::openURLArgs("", "u")[0], "rundll32.exe");
  EXPECT_EQ(window::revealFileArgs("", file)[0], "explorer.exe");
  // "/select,<path>" is one argument: the quoting keeps a path with blanks in one piece.
  EXPECT_EQ(base::windowsCommandLine(window::revealFileArgs(R"(C:\Windows)", file)),
            R"(C:\Windows\explorer.exe "/select,C:\Users\u\下载\a b.zip")");
}

TEST(Window, FileAddresses) {
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"/home/u/下载/a b'c.zip", "file:///home/u/%E4%B8%8B%E8%BD%BD/a%20b%27c.zip"},
      // The launch page under %APPDATA% on Windows: the drive letter keeps its colon and gets
      // the third slash of the empty host.
      {"C:/Users/u/AppData/Roaming/Starloom/launch.html", "file:///C:/Users/u/AppData/Roaming/Starloom/launch.html"},
      {"D:/用户/a#b.html", "file:///D:/%E7%94%A8%E6%88%B7/a%23b.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(window::fileURI(base::pathFromUTF8(c.path)), c.uri);
  }
}

#ifndef _WIN32
TEST(Window, ShowItemsAddress) {
  auto args = window::showItemsArgs("/usr/bin/gdbus", "/tmp/x'y.txt");
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[8], "org.freedesktop.FileManager1.ShowItems");
  EXPECT_EQ(args[9], "['file:///tmp/x%27y.txt']");
}

TEST(Window, OpenAppWindowStartsTheBrowserWithAFreshProfile) {
  TempDir tmp;
  auto stub = tmp.path() / "stub";
  auto out = tmp.path() / "args";
  writeScript(stub, "for a in \"$@\"; do echo \"$a\"; done > '" + out.string() + "'\n");
  ScopedEnv browser("BROWSER", stub.c_str());
  auto profile = tmp.path() / "cfg" / "window-profile";
  auto p = window::OpenAppWindow("http://127.0.0.1:1/?t=x", profile, 1200, 820);
  ASSERT_TRUE(p) << p.error().text;
  (*p)->Wait();
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  auto perms = std::filesystem::status(profile).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_write, std::filesystem::perms::none);
  EXPECT_NE(perms & std::filesystem::perms::others_read, std::filesystem::perms::none);
  std::string args = st::readText(out);
  EXPECT_EQ(args.rfind("--app=http://127.0.0.1:1/?t=x\n--user-data-dir=" + profile.string() + "\n", 0), 0u) << args;
}

TEST(Window, OpenAppWindowFailures) {
  TempDir tmp;
  auto stub = tmp.path() / "stub";
  writeScript(stub, "exit 0\n");
  {
    ScopedEnv browser("BROWSER", stub.c_str());
    std::ofstream(tmp.path() / "file") << "x";
    auto p = window::OpenAppWindow("http://x/", tmp.path() / "file" / "profile", 1, 1);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text.rfind("创建窗口配置目录失败: ", 0), 0u) << p.error().text;
  }
  {
    ScopedEnv browser("BROWSER", nullptr);
    ScopedEnv path("PATH", tmp.path().c_str());  // none of the browsers
    auto p = window::OpenAppWindow("http://x/", tmp.path() / "profile", 1, 1);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, window::NoBrowserText);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "profile"));
  }
}

TEST(Window, MissingPathsAreRefused) {
  TempDir tmp;
  auto gone = tmp.path() / "deleted.zip";
  std::ofstream(gone) << "x";
  std::filesystem::remove(gone);
  auto r = window::RevealFile(gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "文件不存在: No such file or directory");
  auto d = window::OpenDir(tmp.path() / "nope");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "目录不存在: No such file or directory");
}

// The program blocks its termination signals for its own signal thread; a started browser
// must not inherit that, or it could not be ended like any other program.
TEST(Window, StartedProgramsGetDefaultSignals) {
  TempDir tmp;
  auto stub = tmp.path() / "stub";
  auto pidFile = tmp.path() / "pid";
  writeScript(stub, "echo $$ > '" + pidFile.string() + "'\nexec sleep 30\n");
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto p = window::startProcess({stub.string()});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_TRUE(st::eventually([&] { return !st::readText(pidFile).empty(); }, 5s));
  ::kill(std::stoi(st::readText(pidFile)), SIGTERM);
  auto start = std::chrono::steady_clock::now();
  (*p)->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto missing = window::startProcess({(tmp.path() / "nothing-here").string()});
  EXPECT_FALSE(missing);
}
#endif
