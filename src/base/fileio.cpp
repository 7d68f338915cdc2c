#include "base/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace starloom::base {

namespace {
const char noFileTag = 0;
const char existsTag = 0;

Error sysError(int err) { return Error{std::strerror(err)}; }
}  // namespace

const Error ErrNoFile = makeSentinel("文件不存在", &noFileTag);
const Error ErrExists = makeSentinel("文件已存在", &existsTag);

Result<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail(ErrNoFile);
    return fail(sysError(errno));
  }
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

Result<void> makeDirs(const std::filesystem::path& dir, std::filesystem::perms mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error{ec.message()});
  std::filesystem::permissions(dir, mode, ec);
  return {};
}

}  // namespace starloom::base
