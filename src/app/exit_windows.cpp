#include <windows.h>

#include "app/exit.h"

namespace starloom::app {

namespace {
ExitWait* watched = nullptr;

BOOL WINAPI onControl(DWORD event) {
  if (!watched) return FALSE;
  watched->signal();
  // For a closing console, a log-off or a shutdown the process ends when this returns:
  // give the orderly exit (state saved first) time to finish and end the process itself.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(5000);
  return TRUE;
}
}  // namespace

// Ctrl+C, Ctrl+Break and the system's close, log-off and shutdown notices are Windows' forms
// of the interrupt and termination signals.
void watchSignals(ExitWait& wait) {
  watched = &wait;
  SetConsoleCtrlHandler(onControl, TRUE);
}

}  // namespace starloom::app
