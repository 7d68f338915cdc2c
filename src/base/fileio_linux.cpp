// Whole-file reads, atomic replacement, exclusive creation and non-replacing moves with the
// POSIX calls.
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/fileio.h"

namespace starloom::base {

namespace {

Error sysError(int err) { return Error{std::strerror(err)}; }

Error pathError(const char* op, const std::filesystem::path& p, int err) {
  Error e{fmt::format("{} {}: {}", op, p.string(), std::strerror(err))};
  if (err == EEXIST) e.cause = std::make_shared<const Error>(ErrExists);
  return e;
}

// The process umask without changing it (umask(2) can only be read by setting it).
mode_t currentUmask() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// A folder opens too; refused here as reading it would be.
Result<int> openForReading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail(ErrNoFile);
    return fail(sysError(errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(sysError(EISDIR));
  }
  return fd;
}

}  // namespace

Result<void> checkReadable(const std::filesystem::path& path) {
  auto fd = openForReading(path);
  if (!fd) return fail(fd.error());
  ::close(*fd);
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  auto opened = openForReading(path);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sysError(err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int writeSyncClose(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    off += static_cast<size_t>(n);
  }
  int syncErr = ::fsync(fd) == 0 ? 0 : errno;
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  return syncErr != 0 ? syncErr : closeErr;
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  auto writeFailed = [&](int err) {
    ::unlink(tmp.c_str());
    Error e = sysError(err);
    e.detail = AtomicStage::Write;
    return fail(std::move(e));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    Error e = sysError(errno);
    e.detail = AtomicStage::Write;
    return fail(std::move(e));
  }
  ::fchmod(fd, mode);
  // Synced before the rename so that a crash never leaves an empty file under the real name.
  if (int err = writeSyncClose(fd, data); err != 0) return writeFailed(err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = sysError(errno);
    e.detail = AtomicStage::Rename;
    return fail(std::move(e));
  }
  return {};
}

Result<NewFile> NewFile::Create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", path, errno));
  return NewFile(fd, path);
}

Result<NewFile> NewFile::Reopen(const std::filesystem::path& path, std::int64_t keep) {
  auto f = Open(path);
  if (!f) return f;
  if (::ftruncate(f->fd_, static_cast<off_t>(keep)) != 0) return fail(pathError("truncate", path, errno));
  if (::lseek(f->fd_, static_cast<off_t>(keep), SEEK_SET) < 0) return fail(pathError("seek", path, errno));
  return f;
}

Result<NewFile> NewFile::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  NewFile f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(pathError("open", path, EINVAL));
  return f;
}

Result<void> NewFile::WriteAt(std::int64_t offset, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

NewFile::NewFile(NewFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> NewFile::Finish() {
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // What a plain create (0666 less the umask) would have given.
  if (::fchmod(fd, 0666 & ~currentUmask()) != 0) {
    int err = errno;
    ::close(fd);
    return fail(pathError("chmod", path_, err));
  }
  if (::close(fd) != 0) return fail(pathError("close", path_, errno));
  return {};
}

Result<void> moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail(pathError("rename", to, err));
  // File systems without the flag: a hard link fails on a taken name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(pathError("link", to, errno));
  if (::unlink(from.c_str()) != 0) return fail(pathError("unlink", from, errno));
  return {};
}

Result<void> lockForLife(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(pathError("open", path, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(ErrLocked);
    return fail(pathError("flock", path, err));
  }
  return {};  // the descriptor stays open, and the lock held, until the process ends
}

}  // namespace starloom::base
