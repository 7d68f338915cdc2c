// The platform table: every identifier a release file can be filed under, in the order the API
// and the page list them, with the names the page shows (the page receives this table).
#pragma once

#include <array>
#include <string_view>

namespace starloom::github {

struct PlatformInfo {
  std::string_view ID;
  std::string_view OS;
  std::string_view Arch;   // empty for the generic rows
  std::string_view Label;  // the full name, as in the platform menu
  std::string_view Short;  // the name on a download button
};

// The page groups the rows by OS under these headings, in this order.
struct PlatformGroup {
  std::string_view OS;
  std::string_view Label;
};
inline constexpr std::array<PlatformGroup, 5> PlatformGroups{{
    {"windows", "Windows"},
    {"macos", "macOS"},
    {"linux", "Linux"},
    {"android", "Android"},
    {"generic", "通用"},
}};

inline constexpr int PlatformCount = 17;

// Android lists its ARM rows first: that is where nearly all Android builds are.
inline constexpr std::array<PlatformInfo, PlatformCount> Platforms{{
    {"windows-x64", "windows", "x64", "Windows x64", "Win x64"},
    {"windows-x86", "windows", "x86", "Windows x86", "Win x86"},
    {"windows-arm64", "windows", "arm64", "Windows ARM64", "Win ARM64"},
    {"macos-x64", "macos", "x64", "macOS Intel", "macOS Intel"},
    {"macos-arm64", "macos", "arm64", "macOS ARM64", "macOS ARM"},
    {"macos-generic", "macos", "", "macOS 通用", "macOS"},
    {"linux-x64", "linux", "x64", "Linux x64", "Linux x64"},
    {"linux-x86", "linux", "x86", "Linux x86", "Linux x86"},
    {"linux-arm64", "linux", "arm64", "Linux ARM64", "Linux ARM"},
    {"linux-armv7", "linux", "armv7", "Linux ARMv7", "Linux ARMv7"},
    {"linux-generic", "linux", "", "Linux 通用", "Linux"},
    {"android-arm64", "android", "arm64", "Android ARM64", "Android ARM"},
    {"android-armv7", "android", "armv7", "Android ARMv7", "Android ARMv7"},
    {"android-x86", "android", "x86", "Android x86", "Android x86"},
    {"android-x64", "android", "x64", "Android x64", "Android x64"},
    {"android-generic", "android", "", "Android 通用", "Android"},
    {"generic", "generic", "", "通用/其他", "通用"},
}};

// The row of an identifier (exact, case-sensitive), or -1 when it is not in the table.
int PlatformIndex(std::string_view id);
inline bool IsPlatform(std::string_view id) { return PlatformIndex(id) >= 0; }

}  // namespace starloom::github
