#include "window/window.h"

#include <fmt/format.h>

#include <system_error>

#include "base/build_info.h"
#include "base/strings.h"

namespace starloom::window {

namespace fs = std::filesystem;

std::vector<std::string> browserArgs(const std::string& url, const std::string& profile, int width, int height,
                                     bool asRoot) {
  std::vector<std::string> args = {
      "--app=" + url,
      "--user-data-dir=" + profile,
      fmt::format("--window-size={},{}", width, height),
      "--no-first-run",
      "--no-default-browser-check",
      "--no-service-autorun",
      "--disable-extensions",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-features=msEdgeSplitScreen,msEdgeFirstRunExperience",
      "--disable-background-mode",
      // The desktop entry's StartupWMClass: the window groups under the program's icon.
      std::string("--class=") + build::AppID,
  };
  // Chromium refuses to run as root without it.
  if (asRoot) args.emplace_back("--no-sandbox");
  return args;
}

std::vector<std::string> windowsBrowserCandidates(const SearchEnv& env) {
  static const char* const vars[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};
  static const char* const rel[] = {"\\Microsoft\\Edge\\Application\\msedge.exe",
                                    "\\Google\\Chrome\\Application\\chrome.exe"};
  std::vector<std::string> out;
  for (const char* v : vars) {
    std::string root = env.getenv(v);
    if (root.empty()) continue;
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    for (const char* r : rel) out.push_back(root + r);
  }
  return out;
}

std::optional<std::string> findWindowsBrowser(const SearchEnv& env) {
  for (const auto& c : windowsBrowserCandidates(env)) {
    if (env.isFile(c)) return c;
  }
  for (const char* name : {"msedge.exe", "chrome.exe"}) {
    if (auto p = env.searchPath(name)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> findLinuxBrowser(const SearchEnv& env) {
  std::string browser = env.getenv("BROWSER");
  if (auto colon = browser.find(':'); colon != std::string::npos) browser.resize(colon);
  if (!browser.empty()) {
    if (auto p = env.searchPath(browser)) return p;
  }
  for (const char* name : {"microsoft-edge", "microsoft-edge-stable", "google-chrome", "google-chrome-stable",
                           "chromium", "chromium-browser"}) {
    if (auto p = env.searchPath(name)) return p;
  }
  return std::nullopt;
}

namespace {
std::string windowsProgram(const std::string& systemRoot, const char* sub, const char* name) {
  if (systemRoot.empty()) return name;
  return systemRoot + sub + name;
}
}  // namespace

std::vector<std::string> openURLArgs(const std::string& systemRoot, const std::string& url) {
  return {windowsProgram(systemRoot, "\\System32\\", "rundll32.exe"), "url.dll,FileProtocolHandler", url};
}

std::vector<std::string> revealFileArgs(const std::string& systemRoot, const std::string& path) {
  return {windowsProgram(systemRoot, "\\", "explorer.exe"), "/select," + path};
}

std::vector<std::string> openDirArgs(const std::string& systemRoot, const std::string& path) {
  return {windowsProgram(systemRoot, "\\", "explorer.exe"), path};
}

std::string fileURI(const fs::path& path) {
  auto u8 = path.generic_u8string();
  std::string_view s(reinterpret_cast<const char*>(u8.data()), u8.size());
  // A drive path ("C:/Users/...") needs the slash of the empty host too: file:///C:/Users/...
  return (s.starts_with('/') ? "file://" : "file:///") + base::percentEncode(s, "/:");
}

std::vector<std::string> showItemsArgs(const std::string& gdbus, const fs::path& path) {
  // The URI is percent-encoded, so it holds no quote that could end the GVariant string.
  return {gdbus,
          "call",
          "--session",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          "['" + fileURI(path) + "']",
          ""};
}

base::Result<ProcessPtr> OpenAppWindow(const std::string& url, const fs::path& profile, int width, int height) {
  auto browser = findBrowser();
  if (!browser) return base::fail(browser.error());
  std::error_code ec;
  bool created = fs::create_directories(profile, ec);
  if (ec) return base::fail(base::wrap("创建窗口配置目录失败", base::Error(ec.message())));
  if (created) {
    fs::permissions(profile, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec,
                    ec);
  }
  std::vector<std::string> argv = {*browser};
  auto u8 = profile.u8string();
  for (auto& a : browserArgs(url, std::string(u8.begin(), u8.end()), width, height, runningAsRoot())) {
    argv.push_back(std::move(a));
  }
  auto p = startProcess(argv);
  if (!p) return base::fail(base::wrap("启动浏览器失败", p.error()));
  return p;
}

}  // namespace starloom::window
