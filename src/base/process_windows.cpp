#include "base/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/winstr.h"

namespace starloom::base {

namespace {

constexpr size_t outputLimit = 1 << 20;

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// The environment block: inherited entries with the extra ones replacing them (names compare
// without letter case on Windows), sorted as CreateProcess wants.
std::wstring environmentBlock(const EnvEntries& extra) {
  std::map<std::wstring, std::wstring> entries;  // upper-cased name -> "Name=value"
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (wchar_t* e = env; *e; e += wcslen(e) + 1) {
      std::wstring entry(e);
      size_t eq = entry.find(L'=', 1);  // names of drive entries start with "="
      if (eq == std::wstring::npos) continue;
      entries[upper(entry.substr(0, eq))] = entry;
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : extra) entries[upper(widen(k))] = widen(k) + L"=" + widen(v);
  std::wstring block;
  for (const auto& [name, entry] : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

Result<ProcessOutput> runCaptured(const std::vector<std::string>& argv, const EnvEntries& extraEnv,
                                  std::chrono::milliseconds limit) {
  if (argv.empty()) return fail("no program given");

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return fail(fmt::format("pipe: {}", lastErrorText()));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = nul;

  std::wstring app = widen(argv[0]);
  std::wstring cmd = widen(windowsCommandLine(argv));
  std::wstring env = environmentBlock(extraEnv);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi);
  std::string startErr = ok ? "" : lastErrorText();
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(readEnd);
    return fail(fmt::format("{}: {}", argv[0], startErr));
  }
  CloseHandle(pi.hThread);

  ProcessOutput result;
  std::atomic<bool> done{false}, stop{false};
  std::atomic<HANDLE> readerThread{nullptr};
  std::thread reader([&] {
    readerThread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    char buf[4096];
    DWORD got = 0;
    while (!stop && ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) {
      size_t room = outputLimit - std::min(outputLimit, result.out.size());
      result.out.append(buf, std::min<size_t>(room, got));
    }
    done = true;
  });

  DWORD waitMs = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
  if (WaitForSingleObject(pi.hProcess, waitMs) == WAIT_TIMEOUT) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    result.timedOut = true;
  }
  // Let the reader drain what is left; a grandchild that kept the pipe open must not
  // hold this call up.
  for (int i = 0; i < 200 && !done; ++i) Sleep(10);
  stop = true;
  while (!done) {
    if (HANDLE t = readerThread.load()) CancelSynchronousIo(t);
    Sleep(10);
  }
  reader.join();
  if (HANDLE t = readerThread.load()) CloseHandle(t);
  CloseHandle(readEnd);

  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  result.status = result.timedOut ? -1 : static_cast<int>(code);
  return result;
}

std::optional<std::filesystem::path> findExecutable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // Only the folders of PATH: the working folder is never searched.
  const wchar_t* path = _wgetenv(L"PATH");
  if (!path) return std::nullopt;
  std::wstring_view rest(path);
  while (!rest.empty()) {
    size_t sep = rest.find(L';');
    std::wstring dir(rest.substr(0, sep));
    rest = sep == std::wstring_view::npos ? std::wstring_view() : rest.substr(sep + 1);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    std::filesystem::path p = std::filesystem::path(dir) / widen(name);
    DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return p;
  }
  return std::nullopt;
}

void lowerThisThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace starloom::base

