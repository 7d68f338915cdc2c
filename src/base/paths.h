// Paths and UTF-8 text. Every text in the program is UTF-8, but a narrow string given to
// std::filesystem::path is read in the system's narrow encoding, which on Windows is not
// UTF-8; these go through char8_t, which means UTF-8 everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace starloom::base {

inline std::filesystem::path pathFromUTF8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string pathToUTF8(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// An environment variable as UTF-8; "" when unset.
std::string getEnv(const char* name);

}  // namespace starloom::base
