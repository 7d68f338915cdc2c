#include "github/assets.h"

namespace starloom::github {

// The processor the program was built for: the shipped build is x86-64 only.
std::string_view HostPlatform() {
#if defined(_M_ARM64) || defined(__aarch64__)
  return HostPlatformFor("windows", "arm64");
#elif defined(_M_IX86) || defined(__i386__)
  return HostPlatformFor("windows", "386");
#else
  return HostPlatformFor("windows", "amd64");
#endif
}

}  // namespace starloom::github
