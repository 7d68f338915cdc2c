/*
 * Writes or removes the autostart file of the current user. Switching on resolves the running
 * executable, builds the entry and compares it with the file before writing.
 */
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "app/autostart.h"
#include "base/build_info.h"
#include "base/fileio.h"

namespace starloom::app {

namespace {
std::string env(std::string_view name) {
  // The copy supplies the terminating null that getenv needs and a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}
}  // namespace

base::Result<void> SetStartAtLogin(bool on) {
  auto path = autostartPath(env, build::AppID);
  if (!path) return base::fail("找不到用户配置目录（HOME 未设置）");
  std::error_code ec;
  if (!on) {
    // remove returns false without an error when the file is absent, so only a set ec is a
    // failure.
    if (!std::filesystem::remove(*path, ec) && ec) return base::fail("删除自启动项失败: " + ec.message());
    return {};
  }
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("找不到程序路径: " + ec.message());
  auto entry = autostartEntry(exe.string(), build::AppID);
  if (!entry) return base::fail(entry.error());
  if (auto old = base::readFile(*path); old && *old == *entry) return {};
  if (auto r = base::makeDirs(path->parent_path(), std::filesystem::perms::owner_all); !r) {
    return base::fail(base::wrap("创建自启动目录失败", r.error()));
  }
  if (auto r = base::writeFileAtomic(*path, *entry, 0644); !r) return base::fail(base::wrap("写入自启动项失败", r.error()));
  return {};
}

}  // namespace starloom::app
