#include <sys/utsname.h>

#include "github/assets.h"

namespace starloom::github {

// The processor as the kernel reports it.
std::string_view HostPlatform() {
  static const std::string_view id = [] {
    utsname u{};
    if (uname(&u) != 0) return HostPlatformFor("linux", "");
    return HostPlatformFor("linux", u.machine);
  }();
  return id;
}

}  // namespace starloom::github
