#include "window/tray.h"

#include <fmt/format.h>

namespace starloom::window {

std::string trayTip(int news) {
  if (news <= 0) return "Starloom";
  return fmt::format("Starloom · {} 个仓库有新版本", news);
}

}  // namespace starloom::window
