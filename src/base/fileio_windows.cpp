// Whole-file reads, atomic replacement, exclusive creation and non-replacing moves with the
// Windows calls. Handles are not inherited (the Windows form of close-on-exec) and paths go
// to the system as UTF-16. A new file never follows a link (CREATE_NEW fails on any existing
// name, reparse points included).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/winstr.h"

namespace starloom::base {

namespace {

// The calling thread's last error on path, recognisably ErrExists for a taken name.
Error pathError(const char* op, const std::filesystem::path& p) {
  DWORD err = ::GetLastError();
  Error e{fmt::format("{} {}: {}", op, narrow(p.wstring()), lastErrorText())};
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) e.cause = std::make_shared<const Error>(ErrExists);
  return e;
}

// The failed step of writeFileAtomic as the error's detail.
Error stageError(AtomicStage stage) {
  Error e{lastErrorText()};
  e.detail = stage;
  return e;
}

}  // namespace

Result<NewFile> NewFile::Create(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(pathError("open", path));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return fail(Error{fmt::format("open {}: {}", narrow(path.wstring()), std::strerror(errno))});
  }
  return NewFile(fd, path);
}

Result<NewFile> NewFile::Reopen(const std::filesystem::path& path, std::int64_t keep) {
  auto f = Open(path);
  if (!f) return f;
  if (::_chsize_s(f->fd_, keep) != 0 || ::_lseeki64(f->fd_, keep, SEEK_SET) < 0) {
    return fail(Error{fmt::format("truncate {}: {}", narrow(path.wstring()), std::strerror(errno))});
  }
  return f;
}

Result<NewFile> NewFile::Open(const std::filesystem::path& path) {
  // Shared with readers (a resumed download reads its kept bytes back for the digest) and with
  // the other writers of the same file (the ranges of one download).
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(pathError("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    return fail(Error{fmt::format("open {}: 不是普通文件", narrow(path.wstring()))});
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return fail(Error{fmt::format("open {}: {}", narrow(path.wstring()), std::strerror(errno))});
  }
  return NewFile(fd, path);
}

Result<void> NewFile::WriteAt(std::int64_t offset, std::string_view data) {
  if (::_lseeki64(fd_, offset, SEEK_SET) < 0) {
    return fail(Error{fmt::format("seek {}: {}", narrow(path_.wstring()), std::strerror(errno))});
  }
  return Write(data);
}

NewFile::NewFile(NewFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

NewFile::~NewFile() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<void> NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    int n = ::_write(fd_, data.data(), chunk);
    if (n < 0) return fail(Error{fmt::format("write {}: {}", narrow(path_.wstring()), std::strerror(errno))});
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Access on Windows follows the folder's inherited rights; there is no mode to widen.
Result<void> NewFile::Finish() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::_close(fd) != 0) return fail(Error{fmt::format("close {}: {}", narrow(path_.wstring()), std::strerror(errno))});
  return {};
}

Result<void> moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
    return fail(pathError("rename", to));
  }
  return {};
}

namespace {

Result<HANDLE> openForReading(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) return h;
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return fail(ErrNoFile);
  return fail(Error{lastErrorText()});
}

}  // namespace

Result<void> checkReadable(const std::filesystem::path& path) {
  auto h = openForReading(path);
  if (!h) return fail(h.error());
  CloseHandle(*h);
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  auto opened = openForReading(path);
  if (!opened) return fail(opened.error());
  HANDLE h = *opened;
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      Error e{lastErrorText()};
      CloseHandle(h);
      return fail(std::move(e));
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(stageError(AtomicStage::Write));
  auto writeFailed = [&] {
    Error e = stageError(AtomicStage::Write);
    CloseHandle(h);
    DeleteFileW(tmp.c_str());
    return fail(std::move(e));
  };
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h, data.data() + off, chunk, &put, nullptr)) return writeFailed();
    off += put;
  }
  // On disk before the rename so that a crash never leaves an empty file under the real name.
  if (!FlushFileBuffers(h)) return writeFailed();
  if (!CloseHandle(h)) {
    Error e = stageError(AtomicStage::Write);
    DeleteFileW(tmp.c_str());
    return fail(std::move(e));
  }
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(stageError(AtomicStage::Rename));
  }
  return {};
}

Result<void> lockForLife(const std::filesystem::path& path) {
  // Shared for reading and writing so that the lock, not the sharing mode, is what refuses a
  // second holder; the handle is not inheritable and stays open until the process ends.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(pathError("open", path));
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = ::GetLastError();
    Error e = pathError("lock", path);
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return fail(ErrLocked);
    return fail(std::move(e));
  }
  return {};
}

}  // namespace starloom::base
