#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/launch.h"
#include "base/fileio.h"

namespace starloom::app {

namespace {
base::Error sysError(int err) { return base::Error{std::strerror(err)}; }
}  // namespace

base::Result<void> restrictToOwner(const std::filesystem::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return base::fail(sysError(errno));
  if ((st.st_mode & 0077) == 0) return {};
  if (::chmod(dir.c_str(), 0700) != 0) return base::fail(sysError(errno));
  return {};
}

base::Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view data) {
  // mkostemp creates the name exclusively with mode 0600: nothing planted under it is reused.
  std::string leaf = ".";
  leaf.append(path.filename().string()).append("-XXXXXX");
  std::string pattern = (path.parent_path() / leaf).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(sysError(errno));
  auto failed = [&](int err) {
    ::unlink(name.data());
    return base::fail(sysError(err));
  };
  if (int err = base::writeSyncClose(fd, data); err != 0) return failed(err);
  if (::rename(name.data(), path.c_str()) != 0) return failed(errno);
  return {};
}

}  // namespace starloom::app
