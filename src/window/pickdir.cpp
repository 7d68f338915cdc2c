#include "window/pickdir.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"

namespace starloom::window {

namespace {

bool isDir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(base::pathFromUTF8(p), ec);
}

}  // namespace

std::string encodeUTF16LE(std::string_view text) {
  std::string bytes;
  auto unit = [&](char16_t u) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  };
  for (char32_t cp : base::toUTF32(text)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return base::base64Encode(bytes);
}

// Console output is written as UTF-8 so that a folder name outside the system code page
// reaches the program unchanged.
std::string pickFolderScript() {
  return fmt::format(
      "$ErrorActionPreference = 'Stop'\n"
      "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\n"
      "Add-Type -AssemblyName System.Windows.Forms\n"
      "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog\n"
      "$dialog.Description = '{}'\n"
      "$dialog.ShowNewFolderButton = $true\n"
      "$initial = $env:SLM_INITIAL_DIR\n"
      "if ($initial -and (Test-Path -LiteralPath $initial)) {{ $dialog.SelectedPath = $initial }}\n"
      "$owner = New-Object System.Windows.Forms.Form\n"
      "$owner.TopMost = $true\n"
      "$owner.WindowState = [System.Windows.Forms.FormWindowState]::Minimized\n"
      "$owner.ShowInTaskbar = $false\n"
      "try {{ $answer = $dialog.ShowDialog($owner) }} finally {{ $owner.Dispose() }}\n"
      "if ($answer -eq [System.Windows.Forms.DialogResult]::OK) {{ [Console]::Out.Write($dialog.SelectedPath) }}\n",
      PickFolderTitle);
}

std::vector<std::string> powershellArgs(const std::string& powershell) {
  return {powershell, "-NoProfile", "-STA",           "-NonInteractive", "-WindowStyle",
          "Hidden",   "-EncodedCommand", encodeUTF16LE(pickFolderScript())};
}

std::vector<std::string> zenityArgs(const std::string& zenity, const std::string& startDir) {
  std::vector<std::string> args = {zenity, "--file-selection", "--directory",
                                   std::string("--title=") + PickFolderTitle};
  // A trailing "/" makes zenity open the folder itself rather than select it in its parent.
  if (isDir(startDir)) args.push_back("--filename=" + (std::filesystem::path(startDir) / "").string());
  return args;
}

std::vector<std::string> kdialogArgs(const std::string& kdialog, const std::string& startDir) {
  std::vector<std::string> args = {kdialog, "--title", PickFolderTitle, "--getexistingdirectory"};
  if (isDir(startDir)) args.push_back(startDir);
  return args;
}

base::Result<PickedFolder> pickOutcome(const base::Result<base::ProcessOutput>& run, int cancelStatus) {
  if (!run) return base::fail(base::wrap("打开文件夹选择框失败", run.error()));
  if (run->timedOut) return base::fail("选择目录超时");
  std::string out = base::trimmed(run->out);
  if (cancelStatus != 0 && run->status == cancelStatus && out.empty()) return PickedFolder{true, ""};
  if (run->status != 0) {
    std::string why = run->status < 0 ? "signal: killed" : fmt::format("exit status {}", run->status);
    return base::fail(base::wrap("打开文件夹选择框失败", base::Error{why}));
  }
  if (out.empty()) return PickedFolder{true, ""};
  if (!isDir(out)) return base::fail(fmt::format("所选路径不是有效目录: {}", out));
  return PickedFolder{false, out};
}

}  // namespace starloom::window
