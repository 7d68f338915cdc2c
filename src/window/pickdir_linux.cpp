#include "window/pickdir.h"

namespace starloom::window {

// Both dialogs end with status 1 when closed without a choice.
base::Result<PickedFolder> PickFolder(const std::string& startDir, std::chrono::milliseconds limit) {
  std::vector<std::string> args;
  if (auto zenity = base::findExecutable("zenity")) {
    args = zenityArgs(zenity->string(), startDir);
  } else if (auto kdialog = base::findExecutable("kdialog")) {
    args = kdialogArgs(kdialog->string(), startDir);
  } else {
    return base::fail("未找到可用的文件夹选择框（需要 zenity 或 kdialog）");
  }
  auto run = base::runCaptured(args, {{"SLM_INITIAL_DIR", startDir}}, limit);
  return pickOutcome(run, 1);
}

}  // namespace starloom::window
