#include "window/pickdir.h"

#include "base/paths.h"

#include <filesystem>
#include <optional>
#include <system_error>

namespace starloom::window {

namespace {

std::optional<std::filesystem::path> findPowerShell() {
  if (std::string root = base::getEnv("SystemRoot"); !root.empty()) {
    auto p = base::pathFromUTF8(root) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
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
  auto run = base::runCaptured(powershellArgs(base::pathToUTF8(*ps)), {{"SLM_INITIAL_DIR", startDir}}, limit);
  return pickOutcome(run, 0);
}

}  // namespace starloom::window
