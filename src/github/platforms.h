// The platform table: every identifier a release file can be filed under, in the order the API
// and the page list them.
#pragma once

#include <array>
#include <string_view>

namespace starloom::github {

struct PlatformInfo {
  std::string_view ID;
  std::string_view OS;
  std::string_view Arch;  // empty for the generic rows
};

inline constexpr int PlatformCount = 17;

// Android lists its ARM rows first: that is where nearly all Android builds are.
inline constexpr std::array<PlatformInfo, PlatformCount> Platforms{{
    {"windows-x64", "windows", "x64"},
    {"windows-x86", "windows", "x86"},
    {"windows-arm64", "windows", "arm64"},
    {"macos-x64", "macos", "x64"},
    {"macos-arm64", "macos", "arm64"},
    {"macos-generic", "macos", ""},
    {"linux-x64", "linux", "x64"},
    {"linux-x86", "linux", "x86"},
    {"linux-arm64", "linux", "arm64"},
    {"linux-armv7", "linux", "armv7"},
    {"linux-generic", "linux", ""},
    {"android-arm64", "android", "arm64"},
    {"android-armv7", "android", "armv7"},
    {"android-x86", "android", "x86"},
    {"android-x64", "android", "x64"},
    {"android-generic", "android", ""},
    {"generic", "generic", ""},
}};

// The row of an identifier (exact, case-sensitive), or -1 when it is not in the table.
int PlatformIndex(std::string_view id);
inline bool IsPlatform(std::string_view id) { return PlatformIndex(id) >= 0; }

}  // namespace starloom::github
