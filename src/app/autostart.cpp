/*
 * Builds the text that starts the program at login: the Linux desktop entry, its path and the
 * Windows command line. Nothing here touches the disk or the registry; the platform code passes in
 * the executable's path and environment lookup, then stores the result.
 */
#include "app/autostart.h"

#include <fmt/format.h>

namespace starloom::app {

std::string desktopExecArg(std::string_view arg) {
  // Reserved characters put the argument in double quotes, where ", `, $ and \ take a
  // backslash; % is the field-code escape everywhere. The key file's own escaping then
  // doubles every backslash.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // Quoting goes first and doubling second, so the second pass also doubles the backslashes the
  // first one added: a b$ becomes "a b\$" and then "a b\\$".
  std::string quoted;
  // An empty argument needs the quotes too, or it would vanish from the command line.
  bool needsQuotes = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  if (needsQuotes) quoted += '"';
  for (char c : arg) {
    if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (needsQuotes) quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

base::Result<std::string> autostartEntry(const std::string& exe, std::string_view appID) {
  // A line break would end the Exec line and let the rest of the path be read as further keys.
  for (char c : exe) {
    if (c == '\n' || c == '\r' || c == '\0') return base::fail("程序路径含有换行，无法写入自启动项");
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Starloom\n"
      "Comment=登录后在后台检查星标仓库的更新\n"
      "Exec={} {}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktopExecArg(exe), BackgroundFlag, appID);
}

std::string runCommand(const std::string& exe) { return fmt::format("\"{}\" {}", exe, BackgroundFlag); }

std::optional<std::filesystem::path> autostartPath(const std::function<std::string(std::string_view)>& getenv,
                                                   std::string_view appID) {
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is passed over like an empty one, and HOME decides.
  if (std::string xdg = getenv("XDG_CONFIG_HOME"); !xdg.empty() && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (std::string home = getenv("HOME"); !home.empty()) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "autostart" / (std::string(appID) + ".desktop");
}

}  // namespace starloom::app
