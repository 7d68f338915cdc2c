// The system's folder dialog for choosing the download folder. It runs as a separate
// program (zenity or kdialog on Linux, a hidden PowerShell script on Windows) and blocks
// until the user closes it or the time limit runs out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace starloom::window {

inline constexpr std::chrono::seconds PickFolderLimit{300};
inline constexpr const char* PickFolderTitle = "选择下载保存目录";

struct PickedFolder {
  bool canceled = false;
  std::string path;  // set when not canceled
};

// startDir is only a preference: a missing or empty one shows the dialog without it.
base::Result<PickedFolder> PickFolder(const std::string& startDir,
                                      std::chrono::milliseconds limit = PickFolderLimit);

// The text as UTF-16 little-endian code units in standard base64 (PowerShell -EncodedCommand).
std::string encodeUTF16LE(std::string_view text);

// The dialog script run by PowerShell, and PowerShell's arguments for it.
std::string pickFolderScript();
std::vector<std::string> powershellArgs(const std::string& powershell);

// zenity's and kdialog's arguments; the start folder is passed only when it exists.
std::vector<std::string> zenityArgs(const std::string& zenity, const std::string& startDir);
std::vector<std::string> kdialogArgs(const std::string& kdialog, const std::string& startDir);

// Turns the dialog program's outcome into the result. cancelStatus is the exit status by
// which the program reports a closed dialog (0 when it has none of its own).
base::Result<PickedFolder> pickOutcome(const base::Result<base::ProcessOutput>& run, int cancelStatus);

}  // namespace starloom::window
