// The Windows desktop actions: Edge or Chrome from the candidate table, rundll32 for
// addresses and explorer for files and folders, every program started without a console.
#include <windows.h>

#include <cstdlib>
#include <system_error>

#include "base/paths.h"
#include "base/process.h"
#include "base/winstr.h"
#include "window/window.h"

namespace starloom::window {

namespace fs = std::filesystem;

namespace {

std::string env(std::string_view name) { return base::getEnv(std::string(name).c_str()); }

class WindowsProcess : public Process {
 public:
  explicit WindowsProcess(HANDLE h) : h_(h) {}
  ~WindowsProcess() override { CloseHandle(h_); }
  void Wait() override { WaitForSingleObject(h_, INFINITE); }

 private:
  HANDLE h_;
};

SearchEnv systemEnv() {
  return SearchEnv{
      .getenv = env,
      .isFile =
          [](const std::string& p) {
            DWORD attr = GetFileAttributesW(base::widen(p).c_str());
            return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
          },
      .searchPath = [](std::string_view name) -> std::optional<std::string> {
        if (auto p = base::findExecutable(name)) return base::pathToUTF8(*p);
        return std::nullopt;
      },
  };
}

base::Result<void> startDetached(const std::vector<std::string>& argv) {
  auto p = startProcess(argv);
  if (!p) return base::fail(p.error());
  return {};
}

}  // namespace

bool runningAsRoot() { return false; }

bool HasDesktop() { return true; }

base::Result<std::string> findBrowser() {
  if (auto p = findWindowsBrowser(systemEnv())) return *p;
  return base::fail(NoBrowserText);
}

base::Result<ProcessPtr> startProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail("没有要启动的程序");
  std::wstring app = base::widen(argv[0]);
  std::wstring line = base::widen(base::windowsCommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A bare name (explorer.exe without SystemRoot) is found through the search path.
  bool bare = argv[0].find_first_of("\\/") == std::string::npos;
  if (!CreateProcessW(bare ? nullptr : app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi)) {
    return base::fail(base::lastErrorText());
  }
  CloseHandle(pi.hThread);
  return std::make_unique<WindowsProcess>(pi.hProcess);
}

base::Result<void> OpenURL(const std::string& url) {
  return startDetached(openURLArgs(env("SystemRoot"), url));
}

base::Result<void> RevealFile(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (!ec && !fs::exists(st)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return base::fail(base::wrap("文件不存在", base::Error(ec.message())));
  return startDetached(revealFileArgs(env("SystemRoot"), base::pathToUTF8(path)));
}

base::Result<void> OpenDir(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (!ec && !fs::exists(st)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return base::fail(base::wrap("目录不存在", base::Error(ec.message())));
  return startDetached(openDirArgs(env("SystemRoot"), base::pathToUTF8(path)));
}

}  // namespace starloom::window
