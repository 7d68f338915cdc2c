#include "github/platforms.h"

namespace starloom::github {

int PlatformIndex(std::string_view id) {
  for (int i = 0; i < PlatformCount; ++i)
    if (Platforms[i].ID == id) return i;
  return -1;
}

}  // namespace starloom::github
