// What the icon's window answers to, for the tests that post the shell's messages to it.
// Windows only.
#pragma once

#include <windows.h>

namespace starloom::window::tray {

inline constexpr wchar_t ClassName[] = L"StarloomTray";
inline constexpr UINT IconId = 1;
// The icon's messages (NOTIFYICON_VERSION_4: the event in the low word of lParam).
inline constexpr UINT CallbackMessage = WM_APP + 1;
// The menu's commands, as WM_COMMAND identifiers.
enum Command : UINT { Open = 1, Check = 2, Quit = 3 };

}  // namespace starloom::window::tray
