#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/autostart.h"
#include "app/background.h"
#include "app/exit.h"
#include "app/instance.h"
#include "app/launch.h"
#include "app/supervise.h"
#include "base/fileio.h"
#include "logx/logx.h"
#include "server/http_server.h"
#include "support/live_server.h"
#include "support/process.h"
#include "support/tempdir.h"

using namespace starloom;
using namespace std::chrono_literals;
namespace st = starloom::testing;

namespace {

// Three consecutive free ports above the ephemeral range's usual start, for a private range.
int freePorts(int n) {
  for (int base = 27100 + (::getpid() % 200) * 8; base < 32000; base += n) {
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
      auto fd = server::listenLoopback(base + i);
      if (!fd) break;
      fds.push_back(*fd);
    }
    for (int fd : fds) ::close(fd);
    if (static_cast<int>(fds.size()) == n) return base;
  }
  return 0;
}

int portOf(int fd) {
  auto a = server::socketAddress(fd);
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// A plain HTTP server answering /api/ping with a fixed status and body.
struct PingHolder {
  httplib::Server http;
  std::thread t;
  int port = 0;
  PingHolder(int status, std::string body) {
    http.Get("/api/ping", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    port = http.bind_to_any_port("127.0.0.1");
    t = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PingHolder() {
    http.stop();
    t.join();
  }
};

}  // namespace

TEST(Token, RandomHexAndNeverPredictable) {
  auto a = app::randomToken(), b = app::randomToken();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);

  auto fill = [](unsigned char v) {
    return [v](unsigned char* buf, size_t n) {
      for (size_t i = 0; i < n; i++) buf[i] = static_cast<unsigned char>(v + i);
      return true;
    };
  };
  auto broken = [](unsigned char*, size_t) { return false; };
  EXPECT_EQ(*app::randomTokenFrom(fill(0xa0), broken), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(*app::randomTokenFrom(broken, fill(0x00)), "000102030405060708090a0b0c0d0e0f");
  auto none = app::randomTokenFrom(broken, broken);
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().text.empty());
}

TEST(Instance, ProbeRecognisesOnlyThisProgram) {
  testsupport::LiveServer live;
  ASSERT_TRUE(live.client()->Get("/api/ping"));  // warm: the probe allows only 400 ms
  PingHolder foreign404(404, R"({"app":"Starloom","version":"0.1"})");
  PingHolder otherApp(200, R"({"app":"starloom"})");
  PingHolder notJSON(200, "Starloom");
  auto silent = server::listenLoopback(0);  // accepts, never answers
  auto closed = server::listenLoopback(0);
  ASSERT_TRUE(silent && closed);
  int closedPort = portOf(*closed);
  ::close(*closed);

  struct Case {
    const char* name;
    int port;
    bool want;
  };
  const Case cases[] = {
      {"the program", live.port(), true},
      {"404 with this program's identity", foreign404.port, true},
      {"identity in another letter case", otherApp.port, false},
      {"not JSON", notJSON.port, false},
      {"no listener", closedPort, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::probeExisting(fmt::format("127.0.0.1:{}", c.port)), c.want);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app::probeExisting(fmt::format("127.0.0.1:{}", portOf(*silent))));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
  ::close(*silent);
}

TEST(Instance, ListenOrWake) {
  int base = freePorts(3);
  ASSERT_NE(base, 0);
  app::PortRange range{base, base + 2};
  {
    SCOPED_TRACE("free range: the first port");
    auto fd = app::listenOrWake(range);
    ASSERT_TRUE(fd) << fd.error().text;
    EXPECT_EQ(portOf(*fd), base);
    ::close(*fd);
  }
  {
    SCOPED_TRACE("a foreign listener is skipped and the instance behind it is woken");
    auto foreign = server::listenLoopback(base);
    ASSERT_TRUE(foreign);
    testsupport::LiveServer live({}, {}, base + 1);
    ASSERT_TRUE(live.client()->Get("/api/ping"));
    auto fd = app::listenOrWake(range);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(base::is(fd.error(), app::errAlreadyRunning));
    EXPECT_EQ(fd.error().text, "程序已在运行");
    EXPECT_TRUE(live.srv().Wake().popFor(1s).has_value());
    ::close(*foreign);
  }
  {
    SCOPED_TRACE("every port taken: any free port");
    std::vector<int> held;
    for (int p = base; p <= base + 2; p++) held.push_back(*server::listenLoopback(p));
    auto fd = app::listenOrWake(range);
    ASSERT_TRUE(fd) << fd.error().text;
    EXPECT_TRUE(portOf(*fd) < base || portOf(*fd) > base + 2);
    ::close(*fd);
    for (int h : held) ::close(h);
  }
  auto taken = server::listenLoopback(base);
  ASSERT_TRUE(taken);
  auto again = server::listenLoopback(base);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, fmt::format("listen tcp 127.0.0.1:{}: Address already in use", base));
  ::close(*taken);
}

TEST(Instance, TheFolderBelongsToOneProcess) {
  st::TempDir tmp;
  const auto lockFile = tmp.path() / app::LockFileName;
  // A holder that runs another program in its place: the lock must not pass to it (the
  // browser the program starts would otherwise keep the folder after the program ended).
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (!base::lockForLife(lockFile)) ::_exit(3);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  ::close(ready[1]);
  char c;
  EXPECT_EQ(::read(ready[0], &c, 1), 0) << "the holder ran the other program";
  ::close(ready[0]);
  EXPECT_TRUE(st::eventually([&] { return base::lockForLife(lockFile).has_value(); }, 3s))
      << "the lock went on with the program started in its place";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // This process holds it now; every later claim, in any process, is refused.
  auto again = base::lockForLife(lockFile);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), base::ErrLocked));

  int base = freePorts(2);
  ASSERT_NE(base, 0);
  app::PortRange range{base, base + 1};
  {
    SCOPED_TRACE("a holder that never answers: the start says why");
    auto t0 = std::chrono::steady_clock::now();
    auto r = app::claimFolder(tmp.path(), range, 400ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), app::errFolderBusy));
    EXPECT_EQ(r.error().text, "配置目录正被另一个 Starloom 进程使用，但它没有应答: " + tmp.path().string());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  }
  {
    SCOPED_TRACE("a holder that starts answering while the claim waits is woken");
    std::optional<testsupport::LiveServer> live;
    std::thread late([&] {
      std::this_thread::sleep_for(300ms);
      live.emplace(server::Options{}, nullptr, base + 1);
    });
    auto r = app::claimFolder(tmp.path(), range, 10s);
    late.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), app::errAlreadyRunning));
    EXPECT_TRUE(live->srv().Wake().popFor(1s).has_value());
  }
  {
    SCOPED_TRACE("a folder nobody holds is claimed at once");
    st::TempDir other;
    EXPECT_TRUE(app::claimFolder(other.path(), range, 10s));
    EXPECT_TRUE(std::filesystem::exists(other.path() / app::LockFileName));
  }
}

TEST(Instance, Addresses) {
  auto base = app::baseAddress("127.0.0.1:17653");
  EXPECT_EQ(base, "http://127.0.0.1:17653");
  EXPECT_EQ(app::pageAddress(base, "abc"), "http://127.0.0.1:17653/?t=abc");
}

namespace {

const std::string sampleToken = "0123456789abcdef0123456789abcdef";

// Where every occurrence of needle in hay starts.
std::vector<size_t> occurrences(const std::string& hay, const std::string& needle) {
  std::vector<size_t> at;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) at.push_back(p);
  return at;
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat sb{};
  EXPECT_EQ(::lstat(p.c_str(), &sb), 0) << p;
  return sb.st_mode;
}

}  // namespace

TEST(Launch, PageCarriesTheTokenOnlyInTheFragment) {
  const std::string target = app::launchTarget("http://127.0.0.1:17653", sampleToken);
  EXPECT_EQ(target, "http://127.0.0.1:17653/#t=" + sampleToken);
  const std::string html = app::launchPageHTML(target);
  EXPECT_NE(html.find("location.replace(\"http://127.0.0.1:17653/#t=" + sampleToken + "\")"), std::string::npos)
      << html;
  auto at = occurrences(html, sampleToken);
  ASSERT_FALSE(at.empty());
  for (size_t p : at) EXPECT_EQ(html.substr(p - 3, 3), "#t=") << html;
  // Whatever the target holds, it cannot end the script early.
  const std::string odd = app::launchPageHTML("http://127.0.0.1:1/#t=</script><b>\"x");
  EXPECT_EQ(occurrences(odd, "</script>").size(), 1u) << odd;
}

TEST(Launch, WrittenOwnerOnlyAndReplacedWhole) {
  namespace fs = std::filesystem;
  // What stands at the launch page's name before the write.
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& outside)> before;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a readable page of an earlier run",
       [](const fs::path& file, const fs::path&) {
         { std::ofstream(file) << "old"; }
         fs::permissions(file, fs::perms(0644));
       }},
      {"a link to a file elsewhere",
       [](const fs::path& file, const fs::path& outside) {
         { std::ofstream(outside) << "keep"; }
         fs::create_symlink(outside, file);
       }},
  };
  const std::string target = app::launchTarget("http://127.0.0.1:17653", sampleToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st::TempDir tmp;
    const fs::path dir = tmp.path() / "cfg";
    fs::create_directory(dir);
    const fs::path file = dir / app::LaunchFileName, outside = tmp.path() / "elsewhere";
    c.before(file, outside);
    auto url = app::writeLaunchPage(file, target);
    ASSERT_TRUE(url) << url.error().text;
    EXPECT_EQ(*url, "file://" + file.string());
    EXPECT_TRUE(S_ISREG(modeOf(file)));
    EXPECT_EQ(modeOf(file) & 07777, 0600u);
    EXPECT_EQ(st::readText(file), app::launchPageHTML(target));
    if (fs::exists(outside)) {
      EXPECT_EQ(st::readText(outside), "keep");
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{app::LaunchFileName}) << "no temporary file is left";
  }
  st::TempDir tmp;
  EXPECT_FALSE(app::writeLaunchPage(tmp.path() / "missing" / app::LaunchFileName, target));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Launch, FolderIsTightenedToOwnerOnly) {
  for (mode_t before : {0755u, 0750u, 0705u, 0711u, 0700u}) {
    SCOPED_TRACE(before);
    st::TempDir tmp;
    const auto dir = tmp.path() / "cfg";
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), before), 0);
    ASSERT_TRUE(app::restrictToOwner(dir));
    EXPECT_EQ(modeOf(dir) & 07777, 0700u);
  }
  st::TempDir tmp;
  EXPECT_FALSE(app::restrictToOwner(tmp.path() / "missing"));
}

namespace {

// Lives for its time or until the test closes every window.
class FakeBrowser : public window::Process {
 public:
  FakeBrowser(std::chrono::milliseconds life, std::shared_ptr<base::OneShot> closed) : life_(life), closed_(closed) {}
  void Wait() override { closed_->waitFor(life_); }

 private:
  std::chrono::milliseconds life_;
  std::shared_ptr<base::OneShot> closed_;
};

// The window supervisor against fake desktop operations, a real server and a real log.
struct Desk {
  st::TempDir tmp;
  std::shared_ptr<logx::Logger> log = *logx::Logger::Open(tmp.path() / "app.log");
  app::ExitWait exit{log->infoFn()};
  server::Server srv{server::Options{}};
  std::mutex mu;
  std::vector<std::string> opened, urls, shown;  // guarded by mu
  std::chrono::milliseconds browserLife = 10s;
  std::shared_ptr<base::OneShot> closeAll = std::make_shared<base::OneShot>();
  bool windowFails = false, urlFails = false, desktop = true, launchFails = false;
  int launches = 0;  // guarded by mu

  app::DesktopOps ops() {
    return app::DesktopOps{
        .openAppWindow = [this](const std::string& url, const std::filesystem::path& profile, int w,
                                int h) -> base::Result<window::ProcessPtr> {
          std::lock_guard lock(mu);
          opened.push_back(fmt::format("{} {} {}x{}", url, profile.string(), w, h));
          if (windowFails) return base::fail(window::NoBrowserText);
          return std::make_unique<FakeBrowser>(browserLife, closeAll);
        },
        .openURL = [this](const std::string& url) -> base::Result<void> {
          std::lock_guard lock(mu);
          urls.push_back(url);
          if (urlFails) return base::fail("没有默认浏览器");
          return {};
        },
        .hasDesktop = [this] { return desktop; },
        .showAddress = [this](const std::string& a) {
          std::lock_guard lock(mu);
          shown.push_back(a);
        },
    };
  }
  app::LaunchFn launch() {
    return [this]() -> base::Result<std::string> {
      std::lock_guard lock(mu);
      launches++;
      if (launchFails) return base::fail("No space left on device");
      return "file:///cfg/launch.html";
    };
  }
  int launchCount() {
    std::lock_guard lock(mu);
    return launches;
  }
  app::WindowTiming fast() {
    return {.handover = 200ms, .heartbeatCheck = 20ms, .heartbeatExpiry = 150ms};
  }
  std::string logText() { return st::readText(tmp.path() / "app.log"); }
  size_t count(std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    return v.size();
  }
};

const std::string page = "http://127.0.0.1:17653/?t=0123456789abcdef0123456789abcdef";
const std::string launchURL = "file:///cfg/launch.html";

}  // namespace

TEST(Supervisor, ClosedWindowEndsTheProgram) {
  Desk d;
  d.browserLife = 400ms;
  {
    app::WindowSupervisor w(d.srv, d.exit, d.log, page, d.launch(), "/cfg/window-profile", d.ops(), d.fast());
    w.Start();
    EXPECT_EQ(d.exit.wait(), app::ExitCause::Trigger);
  }
  EXPECT_EQ(d.opened, std::vector<std::string>{launchURL + " /cfg/window-profile 1200x820"})
      << "the window opens the launch page, never the page address with its token";
  EXPECT_EQ(d.launches, 1);
  EXPECT_NE(d.logText().find("[INFO] 退出信号: 窗口已关闭"), std::string::npos) << d.logText();
}

TEST(Supervisor, HandOverSwitchesToHeartbeatWatch) {
  Desk d;
  d.browserLife = 0ms;
  app::WindowSupervisor w(d.srv, d.exit, d.log, page, d.launch(), "/p", d.ops(), d.fast());
  w.Start();
  ASSERT_TRUE(st::eventually([&] { return d.logText().find("浏览器已把窗口转交给已有实例，启用心跳兜底") != std::string::npos; }, 2s));
  // No heartbeat yet: nothing expires, however long it takes.
  EXPECT_FALSE(d.exit.sleepFor(400ms));
  d.srv.Touch();
  auto beat = std::chrono::steady_clock::now();
  EXPECT_EQ(d.exit.wait(), app::ExitCause::Trigger);
  auto after = std::chrono::steady_clock::now() - beat;
  EXPECT_GE(after, 150ms);
  EXPECT_LT(after, 1s);
  std::string log = d.logText();
  EXPECT_NE(log.find("[INFO] 退出信号: 窗口心跳超时"), std::string::npos) << log;
  EXPECT_EQ(log.find("窗口已关闭"), std::string::npos);
}

TEST(Supervisor, FallBackToDefaultBrowser) {
  struct Case {
    const char* name;
    bool urlFails;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"default browser opens", false,
       {"[ERROR] 打开应用窗口失败: 未找到 Microsoft Edge 或 Google Chrome，已回退到默认浏览器（回退到默认浏览器）"}},
      {"default browser fails too", true,
       {"[ERROR] 打开应用窗口失败: ", "[ERROR] 打开默认浏览器失败: 没有默认浏览器"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.windowFails = true;
    d.urlFails = c.urlFails;
    app::WindowSupervisor w(d.srv, d.exit, d.log, page, d.launch(), "/p", d.ops(), d.fast());
    w.Start();
    EXPECT_EQ(d.urls, std::vector<std::string>{launchURL});
    for (const auto& e : c.errors) EXPECT_NE(d.logText().find(e), std::string::npos) << d.logText();
    // The heartbeat watch is on: a stale heartbeat ends the program.
    d.srv.Touch();
    EXPECT_EQ(d.exit.wait(), app::ExitCause::Trigger);
    EXPECT_EQ(d.logText().find(page), std::string::npos) << "the page address stays out of the log";
  }
}

TEST(Supervisor, WithoutAWindowTheAddressIsShown) {
  struct Case {
    const char* name;
    bool desktop, launchFails;
    const char* error;  // the ERROR line expected, or nullptr for none
  };
  const Case cases[] = {
      {"no desktop", false, false, nullptr},
      {"launch page cannot be written", true, true, "[ERROR] 写入启动页失败: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.desktop = c.desktop;
    d.launchFails = c.launchFails;
    app::WindowSupervisor w(d.srv, d.exit, d.log, page, d.launch(), "/p", d.ops(), d.fast());
    w.Start();
    EXPECT_EQ(d.shown, std::vector<std::string>{page});
    EXPECT_TRUE(d.opened.empty());
    EXPECT_TRUE(d.urls.empty()) << "no browser gets the token another way";
    d.srv.Wake().tryPush({});
    ASSERT_TRUE(st::eventually([&] { return d.count(d.shown) == 2; }, 2s));
    d.srv.Touch();
    EXPECT_EQ(d.exit.wait(), app::ExitCause::Trigger);
    EXPECT_EQ(d.logText().find(page), std::string::npos);
    if (c.error) {
      EXPECT_NE(d.logText().find(c.error), std::string::npos) << d.logText();
    } else {
      EXPECT_EQ(d.logText().find("ERROR"), std::string::npos) << d.logText();
    }
  }
}

TEST(Supervisor, WakeReopensTheWindowOnce) {
  Desk d;
  app::WindowSupervisor w(d.srv, d.exit, d.log, page, d.launch(), "/p", d.ops(), d.fast());
  d.srv.Wake().tryPush({});
  d.srv.Wake().tryPush({});  // still pending: dropped
  w.Start();
  ASSERT_TRUE(st::eventually([&] { return d.count(d.opened) == 2; }, 2s));
  EXPECT_FALSE(d.exit.sleepFor(300ms));
  EXPECT_EQ(d.count(d.opened), 2u);
  EXPECT_EQ(d.launchCount(), 2) << "every opening writes the launch page afresh";
  {
    std::lock_guard lock(d.mu);
    EXPECT_EQ(d.opened[1], launchURL + " /p 1200x820");
  }
  EXPECT_NE(d.logText().find("[INFO] 收到唤起请求，重新打开窗口"), std::string::npos);
  // A failing reopen falls back to the default browser.
  {
    std::lock_guard lock(d.mu);
    d.windowFails = true;
  }
  d.srv.Wake().tryPush({});
  ASSERT_TRUE(st::eventually([&] { return d.count(d.urls) == 1; }, 2s));
  {
    std::lock_guard lock(d.mu);
    EXPECT_EQ(d.urls, std::vector<std::string>{launchURL});
  }
  d.exit.signal();
  d.closeAll->fire();
}

TEST(Supervisor, InTheBackgroundLosingTheWindowKeepsTheProgram) {
  // The window closes (or its page stops beating); with background on the program runs on
  // until it is told to end, and a second start still opens a window.
  struct Case {
    const char* name;
    bool startHidden;
    bool beatThenStop;  // the page beats once and falls silent, instead of the window closing
  };
  const Case cases[] = {
      {"window closed", false, false},
      {"heartbeat stopped", false, true},
      {"started without a window", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.browserLife = c.beatThenStop ? 10s : 400ms;
    std::atomic<bool> background{true};
    {
      app::WindowSupervisor w(d.srv, d.exit, d.log, page, d.launch(), "/cfg/window-profile", d.ops(), d.fast(),
                              app::Background{.startHidden = c.startHidden, .keepRunning = [&] { return background.load(); }});
      w.Start();
      if (c.beatThenStop) {
        d.srv.EnableHeartbeatWatch();
        d.srv.Touch();
      }
      EXPECT_FALSE(d.exit.sleepFor(1200ms)) << d.logText();
      EXPECT_EQ(d.count(d.opened), c.startHidden ? 0u : 1u);
      d.srv.Wake().tryPush(server::WakeRequest{});
      EXPECT_TRUE(st::eventually([&] { return d.count(d.opened) == (c.startHidden ? 1u : 2u); }, 5s));
      // Background turned off: the next silence of the page ends the program.
      background = false;
      d.srv.Touch();
      EXPECT_TRUE(d.exit.sleepFor(5s)) << d.logText();
      d.closeAll->fire();
    }
    std::string log = d.logText();
    if (c.startHidden) EXPECT_NE(log.find("以后台模式启动，不打开窗口"), std::string::npos) << log;
    else if (c.beatThenStop) EXPECT_NE(log.find("窗口心跳超时，继续在后台运行"), std::string::npos) << log;
    else EXPECT_NE(log.find("窗口已关闭，继续在后台运行"), std::string::npos) << log;
    EXPECT_NE(log.find("退出信号: 窗口心跳超时"), std::string::npos) << log;
  }
}

TEST(Background, CommandLineAndNotice) {
  struct Case {
    std::vector<const char*> argv;
    bool background;
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {{"starloom"}, false, {}},
      {{"starloom", "--background"}, true, {}},
      {{"starloom", "--Background", "-b", ""}, false, {"--Background", "-b", ""}},
      {{"starloom", "x", "--background", "--background"}, true, {"x"}},
  };
  for (const auto& c : cases) {
    auto cl = app::parseCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(cl.background, c.background);
    EXPECT_EQ(cl.ignored, c.ignored);
  }
  auto one = app::newsNotice({"acme/tool"});
  EXPECT_EQ(one.summary, "发现 1 个仓库有新版本");
  EXPECT_EQ(one.body, "acme/tool");
  auto many = app::newsNotice({"a/1", "b/2", "c/3", "d/4"});
  EXPECT_EQ(many.summary, "发现 4 个仓库有新版本");
  EXPECT_EQ(many.body, "a/1、b/2、c/3 等");
}

TEST(Background, LoginEntries) {
  struct Exec {
    std::string arg, want;
  };
  const Exec execs[] = {
      {"/usr/bin/starloom", "/usr/bin/starloom"},
      {"/opt/My Apps/starloom", R"("/opt/My Apps/starloom")"},
      // Inside quotes ", `, $ and \ take a backslash, and the key file doubles backslashes.
      {R"(/h/a"b$c`d\e)", R"("/h/a\\"b\\$c\\`d\\\\e")"},
      {"/h/100%/starloom", "/h/100%%/starloom"},
  };
  for (const auto& e : execs) {
    SCOPED_TRACE(e.arg);
    EXPECT_EQ(app::desktopExecArg(e.arg), e.want);
  }
  auto entry = app::autostartEntry("/opt/My Apps/starloom", "io.example.App");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"/opt/My Apps/starloom\" --background\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("\nIcon=io.example.App\n"), std::string::npos);
  EXPECT_FALSE(app::autostartEntry("/tmp/a\nExec=evil", "io.example.App")) << "a line break would add keys";

  EXPECT_EQ(app::runCommand(R"(C:\Program Files\Starloom\starloom.exe)"),
            R"("C:\Program Files\Starloom\starloom.exe" --background)");

  struct Where {
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> want;
  };
  const Where wheres[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.config/autostart/io.example.App.desktop"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/autostart/io.example.App.desktop"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative"}}, "/home/u/.config/autostart/io.example.App.desktop"},
      {{}, std::nullopt},
  };
  for (const auto& w : wheres) {
    auto got = app::autostartPath(
        [&](std::string_view n) {
          auto it = w.env.find(std::string(n));
          return it == w.env.end() ? std::string() : it->second;
        },
        "io.example.App");
    EXPECT_EQ(got, w.want);
  }
}
