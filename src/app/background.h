// Running without a window: the command line that asks for it, and the words of the system
// notification for news found while no page is open.
#pragma once

#include <string>
#include <vector>

namespace starloom::app {

inline constexpr const char* BackgroundFlag = "--background";

// Only --background is known; every other argument is listed in ignored, for the caller to
// report.
struct CommandLine {
  bool background = false;
  std::vector<std::string> ignored;
};
CommandLine parseCommandLine(int argc, const char* const* argv);

struct Notice {
  std::string summary;
  std::string body;
};
// "发现 2 个仓库有新版本" and the first three names.
Notice newsNotice(const std::vector<std::string>& news);

}  // namespace starloom::app
