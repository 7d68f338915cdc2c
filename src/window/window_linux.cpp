// Linux equivalents of the desktop actions: the browser from $BROWSER or PATH, xdg-open, and
// the file manager over D-Bus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/process.h"
#include "base/spawn_linux.h"
#include "window/window.h"

extern char** environ;

namespace starloom::window {

namespace fs = std::filesystem;

namespace {

std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

class LinuxProcess : public Process {
 public:
  explicit LinuxProcess(pid_t pid) : pid_(pid) {}
  ~LinuxProcess() override {
    if (waited_) return;
    // Nobody watches it: reap it whenever it ends.
    std::thread([pid = pid_] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  void Wait() override {
    if (waited_.exchange(true)) return;
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_;
  std::atomic<bool> waited_{false};
};

SearchEnv systemEnv() {
  return SearchEnv{
      .getenv = env,
      .isFile =
          [](const std::string& p) {
            struct stat st;
            return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
          },
      .searchPath = [](std::string_view name) -> std::optional<std::string> {
        if (auto p = base::findExecutable(name)) return p->string();
        return std::nullopt;
      },
  };
}

base::Result<void> startDetached(const std::vector<std::string>& argv) {
  auto p = startProcess(argv);
  if (!p) return base::fail(p.error());
  return {};
}

base::Result<void> xdgOpen(const std::string& target) {
  auto xdg = base::findExecutable("xdg-open");
  if (!xdg) return base::fail("未找到 xdg-open");
  return startDetached({xdg->string(), target});
}

}  // namespace

bool runningAsRoot() { return ::geteuid() == 0; }

bool HasDesktop() { return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty() || !env("BROWSER").empty(); }

base::Result<std::string> findBrowser() {
  if (auto p = findLinuxBrowser(systemEnv())) return *p;
  return base::fail(NoBrowserText);
}

base::Result<ProcessPtr> startProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail("没有要启动的程序");
  // The child starts clean (the listening socket and connections stay here).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = base::spawnIsolated(&pid, args.data(), environ, -1);
  if (rc != 0) return base::fail(std::string(std::strerror(rc)));
  return std::make_unique<LinuxProcess>(pid);
}

base::Result<void> OpenURL(const std::string& url) { return xdgOpen(url); }

base::Result<void> RevealFile(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (!ec && !fs::exists(st)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return base::fail(base::wrap("文件不存在", base::Error(ec.message())));
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  if (auto gdbus = base::findExecutable("gdbus")) {
    auto run = base::runCaptured(showItemsArgs(gdbus->string(), abs), {}, std::chrono::seconds(5));
    if (run && run->status == 0) return {};
  }
  // No file manager on the bus: open the folder that holds the file.
  return xdgOpen(abs.parent_path().string());
}

base::Result<void> OpenDir(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (!ec && !fs::exists(st)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return base::fail(base::wrap("目录不存在", base::Error(ec.message())));
  return xdgOpen(path.string());
}

}  // namespace starloom::window
