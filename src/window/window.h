// The application window and the desktop actions: the page in a Chromium-family browser in
// application mode with a profile of its own, opening an address with the default handler,
// showing a file in the file manager and opening a folder. Programs are started with an
// argument vector, never through a shell, and are not waited for by these operations.
// The folder picker of this package is in pickdir.h.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace starloom::window {

inline constexpr const char* NoBrowserText = "未找到 Microsoft Edge 或 Google Chrome，已回退到默认浏览器";

// A started program. Dropping the handle without waiting lets it run on (and be reaped).
class Process {
 public:
  virtual ~Process() = default;
  // Blocks until the program has ended; its status is not needed.
  virtual void Wait() = 0;
};
using ProcessPtr = std::unique_ptr<Process>;

// The browser executable for the application window.
base::Result<std::string> findBrowser();
// Creates the profile folder (0755) and starts the browser on url; returns at once.
base::Result<ProcessPtr> OpenAppWindow(const std::string& url, const std::filesystem::path& profile, int width,
                                       int height);
// Opens an address with the system's default handler; only the start is reported.
base::Result<void> OpenURL(const std::string& url);
// Shows the file selected in the file manager; "文件不存在: ..." when it is not there.
base::Result<void> RevealFile(const std::filesystem::path& path);
// Opens the folder; "目录不存在: ..." when it is not there.
base::Result<void> OpenDir(const std::filesystem::path& path);
// False where no window can be shown (Linux without DISPLAY, WAYLAND_DISPLAY or BROWSER):
// the shell then prints the page address instead.
bool HasDesktop();

// ---- pure parts, the same on every platform ----

// The browser's command line after the program: app address, profile, size and the flags
// that keep a bare window; "--no-sandbox" last when running as root (Linux).
std::vector<std::string> browserArgs(const std::string& url, const std::string& profile, int width, int height,
                                     bool asRoot);

// What the browser search may look at.
struct SearchEnv {
  std::function<std::string(std::string_view)> getenv;                     // "" when unset
  std::function<bool(const std::string&)> isFile;                          // exists, not a folder
  std::function<std::optional<std::string>(std::string_view)> searchPath;  // executable search
};

// Windows: Edge then Chrome under ProgramFiles(x86), ProgramFiles and LOCALAPPDATA (each when
// set), then msedge.exe and chrome.exe on the search path.
std::vector<std::string> windowsBrowserCandidates(const SearchEnv& env);
std::optional<std::string> findWindowsBrowser(const SearchEnv& env);
// Linux: the first colon-separated entry of $BROWSER, then the Edge, Chrome and Chromium
// names on PATH.
std::optional<std::string> findLinuxBrowser(const SearchEnv& env);

// The Windows shell actions' command lines: rundll32 opens an address with its default
// handler, explorer shows a file selected or opens a folder. Both programs come from the
// Windows folder (systemRoot), or from the search path when that is unknown.
std::vector<std::string> openURLArgs(const std::string& systemRoot, const std::string& url);
std::vector<std::string> revealFileArgs(const std::string& systemRoot, const std::string& path);
std::vector<std::string> openDirArgs(const std::string& systemRoot, const std::string& path);

// "file://" address of an absolute path (POSIX or Windows drive path), percent-encoded.
std::string fileURI(const std::filesystem::path& path);
// gdbus arguments asking the desktop's file manager to show the file.
std::vector<std::string> showItemsArgs(const std::string& gdbus, const std::filesystem::path& path);

// Platform parts used by OpenAppWindow.
base::Result<ProcessPtr> startProcess(const std::vector<std::string>& argv);
bool runningAsRoot();

}  // namespace starloom::window
