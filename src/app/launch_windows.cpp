#include <windows.h>

#include <algorithm>

#include "app/launch.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/winstr.h"

namespace starloom::app {

base::Result<void> restrictToOwner(const std::filesystem::path&) { return {}; }

base::Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view data) {
  // A random name created with CREATE_NEW and no sharing: nothing planted under it is reused,
  // and the file inherits the folder's owner-only access list.
  std::filesystem::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; attempt++) {
    unsigned char rnd[8];
    if (!base::randomBytes(rnd, sizeof rnd)) return base::fail("系统随机数源不可用");
    tmp = path.parent_path() /
          (L"." + path.filename().wstring() + L"-" +
           base::widen(base::hexEncode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd))));
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return base::fail(base::lastErrorText());
  }
  if (h == INVALID_HANDLE_VALUE) return base::fail(base::lastErrorText());
  auto failed = [&](std::string text) {
    DeleteFileW(tmp.c_str());
    return base::fail(std::move(text));
  };
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + off, chunk, &written, nullptr)) {
      std::string err = base::lastErrorText();
      CloseHandle(h);
      return failed(err);
    }
    off += written;
  }
  bool flushed = FlushFileBuffers(h);
  std::string err = flushed ? "" : base::lastErrorText();
  CloseHandle(h);
  if (!flushed) return failed(err);
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failed(base::lastErrorText());
  }
  return {};
}

}  // namespace starloom::app
