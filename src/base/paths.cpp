#include "base/paths.h"

#include <cstdlib>

#ifdef _WIN32
#include "base/winstr.h"
#endif

namespace starloom::base {

std::string getEnv(const char* name) {
#ifdef _WIN32
  // The narrow environment is in the system's code page; the wide one is exact.
  const wchar_t* v = _wgetenv(widen(name).c_str());
  return v ? narrow(v) : std::string();
#else
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
#endif
}

}  // namespace starloom::base
