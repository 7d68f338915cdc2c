#include "base/fileio.h"

#include <system_error>

namespace starloom::base {

namespace {
const char noFileTag = 0;
const char existsTag = 0;
const char lockedTag = 0;
}  // namespace

const Error ErrNoFile = makeSentinel("文件不存在", &noFileTag);
const Error ErrExists = makeSentinel("文件已存在", &existsTag);
const Error ErrLocked = makeSentinel("已被另一个进程锁定", &lockedTag);

Result<void> makeDirs(const std::filesystem::path& dir, std::filesystem::perms mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error{ec.message()});
  std::filesystem::permissions(dir, mode, ec);
  return {};
}

}  // namespace starloom::base
