// Reads a shortcut (.lnk) the way the Windows shell does and prints, one "key=value" line each
// in UTF-8: target, arguments, workdir, icon (path,index), description, and appid (the
// AppUserModelID from the link's property store) or, when the shell cannot read that store,
// appid-error with the HRESULT. Exits 1 when the link cannot be loaded.
// Usage: shortcut_probe <path of the .lnk>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <propidl.h>
#include <propsys.h>

#include <cstdio>
#include <string>

#include "base/winstr.h"

namespace {

using starloom::base::narrow;

// PKEY_AppUserModel_ID
constexpr PROPERTYKEY kAppUserModelID = {{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}},
                                         5};

void put(const char* key, const std::wstring& value) { std::printf("%s=%s\n", key, narrow(value).c_str()); }

template <typename Get>
std::wstring text(Get get) {
  wchar_t buf[MAX_PATH * 2] = {};
  return SUCCEEDED(get(buf, static_cast<int>(std::size(buf)))) ? std::wstring(buf) : std::wstring();
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc != 2) {
    std::fprintf(stderr, "usage: shortcut_probe <link.lnk>\n");
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))) ||
      FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) ||
      FAILED(file->Load(argv[1], STGM_READ))) {
    std::fprintf(stderr, "shortcut_probe: cannot load %s\n", narrow(argv[1]).c_str());
    return 1;
  }
  put("target", text([&](wchar_t* b, int n) { return link->GetPath(b, n, nullptr, 0); }));
  put("arguments", text([&](wchar_t* b, int n) { return link->GetArguments(b, n); }));
  put("workdir", text([&](wchar_t* b, int n) { return link->GetWorkingDirectory(b, n); }));
  int iconIndex = 0;
  std::wstring icon = text([&](wchar_t* b, int n) { return link->GetIconLocation(b, n, &iconIndex); });
  put("icon", icon + L"," + std::to_wstring(iconIndex));
  put("description", text([&](wchar_t* b, int n) { return link->GetDescription(b, n); }));

  IPropertyStore* store = nullptr;
  PROPVARIANT value;
  PropVariantInit(&value);
  HRESULT hr = link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
  if (SUCCEEDED(hr)) hr = store->GetValue(kAppUserModelID, &value);
  if (SUCCEEDED(hr)) {
    put("appid", value.vt == VT_LPWSTR && value.pwszVal ? std::wstring(value.pwszVal) : std::wstring());
  } else {
    std::printf("appid-error=0x%08lx\n", static_cast<unsigned long>(hr));
  }
  PropVariantClear(&value);
  if (store) store->Release();
  file->Release();
  link->Release();
  CoUninitialize();
  return 0;
}
