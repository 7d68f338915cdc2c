// Start at login: the program starts with the user's session, in the background (no window).
// Linux: an XDG autostart entry, ~/.config/autostart/<application id>.desktop. Windows: the
// value "Starloom" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run. Either names
// this executable by its full path, so a program started from a new place writes it again.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/background.h"
#include "base/error.h"

namespace starloom::app {

inline constexpr const char* RunValueName = "Starloom";

// ---- pure parts ----

// The autostart entry starting exe with --background.
base::Result<std::string> autostartEntry(const std::string& exe, std::string_view appID);
// One argument of a desktop entry's Exec key, quoted where the entry format asks.
std::string desktopExecArg(std::string_view arg);
// The Run value: "<exe>" --background.
std::string runCommand(const std::string& exe);
// $XDG_CONFIG_HOME/autostart/<appID>.desktop, else $HOME/.config/autostart/<appID>.desktop;
// nullopt without either.
std::optional<std::filesystem::path> autostartPath(const std::function<std::string(std::string_view)>& getenv,
                                                   std::string_view appID);

// ---- platform parts ----

// Makes the system start this executable at login (on), or no longer (off: nothing there is
// success). Writes only when the entry differs from what is there.
base::Result<void> SetStartAtLogin(bool on);

}  // namespace starloom::app
