/*
 * Reads the command line and words the notice about new versions.
 */
#include "app/background.h"

#include <string_view>

#include <fmt/format.h>

namespace starloom::app {

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  // Starts at 1 because argv[0] is the program's own name.
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i] ? argv[i] : "";
    if (a == BackgroundFlag) cl.background = true;
    else cl.ignored.emplace_back(a);
  }
  return cl;
}

Notice newsNotice(const std::vector<std::string>& news) {
  // Four names a, b, c, d give the body "a、b、c 等", while the summary still counts 4.
  constexpr size_t shown = 3;
  std::string names;
  for (size_t i = 0; i < news.size() && i < shown; i++) {
    if (i) names += "、";
    names += news[i];
  }
  if (news.size() > shown) names += " 等";
  return {fmt::format("发现 {} 个仓库有新版本", news.size()), names};
}

}  // namespace starloom::app
