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

namespace {

// Tries place(name) on each free name in turn until it does not report ErrExists.
template <class F>
Result<std::filesystem::path> asideName(const std::filesystem::path& path, F&& place) {
  constexpr int tries = 1000;
  for (int n = 0; n < tries; ++n) {
    std::filesystem::path name = path;
    name += n == 0 ? std::string(".broken") : ".broken." + std::to_string(n);
    auto r = place(name);
    if (r) return name;
    if (!is(r.error(), ErrExists)) return fail(r.error());
  }
  return fail(Error{"备份文件过多"});
}

}  // namespace

Result<std::filesystem::path> copyAside(const std::filesystem::path& path, std::string_view data) {
  return asideName(path, [&](const std::filesystem::path& name) -> Result<void> {
    auto f = NewFile::Create(name);
    if (!f) return fail(f.error());
    if (auto w = f->Write(data); !w) {
      std::error_code ec;
      std::filesystem::remove(name, ec);
      return fail(Error{w.error().text});  // not ErrExists: no further names
    }
    return {};  // closed unfinished: stays owner-only, as the settings and state files are
  });
}

Result<void> checkWritable(const std::filesystem::path& dir) {
  auto probe = dir / ".write-check";
  std::error_code ec;
  std::filesystem::remove(probe, ec);  // left by a run that ended in between
  auto f = NewFile::Create(probe);
  if (!f) return fail(f.error());
  auto w = f->Write("x");
  (void)f->Finish();
  std::filesystem::remove(probe, ec);
  if (!w) return fail(w.error());
  return {};
}

Result<std::filesystem::path> moveAside(const std::filesystem::path& path) {
  return asideName(path, [&](const std::filesystem::path& name) { return moveNoReplace(path, name); });
}

}  // namespace starloom::base
