// Stands in for chrome.exe under Wine: appends its whole command line (UTF-8, one line per
// start) to calls.txt beside itself, then stays open like a browser window until killed.
#include <windows.h>

#include <string>

#include "base/winstr.h"

int main() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  dir = dir.substr(0, dir.find_last_of(L'\\') + 1);
  std::string line = starloom::base::narrow(GetCommandLineW()) + "\n";
  HANDLE h = CreateFileW((dir + L"calls.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD put = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
  CloseHandle(h);
  Sleep(INFINITE);
}
