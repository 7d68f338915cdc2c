// Plays the Windows shell towards a running starloom.exe under Wine, for the smoke tests:
//   tray_probe present             exit 0 when the notification area holds its icon, else 1
//   tray_probe open|check|quit     the icon menu's command
//   tray_probe endsession          the session's end: asks, then announces it
// Exit 2: no Starloom icon window; 3: the program refused the session's end.
#include <windows.h>

#include <shellapi.h>

#include <cstring>

#include "window/tray_windows.h"

namespace tray = starloom::window::tray;

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  HWND h = FindWindowW(tray::ClassName, nullptr);
  if (!h) return 2;
  const char* what = argv[1];
  if (std::strcmp(what, "present") == 0) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = h;
    d.uID = tray::IconId;
    return Shell_NotifyIconW(NIM_MODIFY, &d) ? 0 : 1;
  }
  struct {
    const char* name;
    UINT id;
  } commands[] = {{"open", tray::Open}, {"check", tray::Check}, {"quit", tray::Quit}};
  for (const auto& c : commands) {
    if (std::strcmp(what, c.name) == 0) return PostMessageW(h, WM_COMMAND, MAKEWPARAM(c.id, 0), 0) ? 0 : 1;
  }
  if (std::strcmp(what, "endsession") == 0) {
    DWORD_PTR allowed = 0;
    if (!SendMessageTimeoutW(h, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &allowed) ||
        !allowed)
      return 3;
    // The program ends while it handles this: no answer comes.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(h, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 30000, &ignored);
    return 0;
  }
  return 64;
}
