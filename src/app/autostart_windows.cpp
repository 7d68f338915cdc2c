/*
 * Sets or deletes the program's value under the current user's Run key. The key is opened first
 * for both directions, and every path after that closes it before returning.
 */
#include <windows.h>

#include "app/autostart.h"
#include "base/winstr.h"

namespace starloom::app {

namespace {
constexpr const wchar_t* runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string regError(LSTATUS code) {
  // With ALLOCATE_BUFFER the system allocates the text and stores its address here, hence the cast
  // of &text and the LocalFree. If no message is found, text stays null and the number is
  // reported.
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text ? base::narrow(text) : std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}
}  // namespace

base::Result<void> SetStartAtLogin(bool on) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                               &key, nullptr);
  if (rc != ERROR_SUCCESS) return base::fail("打开启动项注册表失败: " + regError(rc));
  const std::wstring name = base::widen(RunValueName);
  if (!on) {
    rc = RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
    // A value that was never there counts as deleted, so switching off twice succeeds.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return base::fail("删除启动项失败: " + regError(rc));
    return {};
  }
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) {
      RegCloseKey(key);
      return base::fail("找不到程序路径");
    }
    // A result equal to the buffer size means the path was cut off; the buffer then doubles, 260
    // to 520 and so on, until the path fits.
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  const std::wstring value = base::widen(runCommand(base::narrow(exe)));
  // The registry wants the size in bytes with the terminating null: two characters give (2 + 1) *
  // 2 = 6.
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return base::fail("写入启动项失败: " + regError(rc));
  return {};
}

}  // namespace starloom::app
