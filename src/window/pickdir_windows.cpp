#include "window/pickdir.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace starloom::window {

namespace {

std::optional<std::filesystem::path> findPowerShell() {
  if (const char* root = std::getenv("SystemRoot"); root && *root) {
    auto p = std::filesystem::path(root) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return p;
  }
  return base::findExecutable("powershell.exe");
}

}  // namespace

// The script writes nothing and ends with status 0 when the dialog is closed without a choice.
base::Result<PickedFolder> PickFolder(const std::string& startDir, std::chrono::milliseconds limit) {
  auto ps = findPowerShell();
  if (!ps) return base::fail("未找到 PowerShell，无法打开文件夹选择框");
  auto u8 = ps->u8string();
  std::string exe(reinterpret_cast<const char*>(u8.data()), u8.size());
  auto run = base::runCaptured(powershellArgs(exe), {{"SLM_INITIAL_DIR", startDir}}, limit);
  return pickOutcome(run, 0);
}

}  // namespace starloom::window
