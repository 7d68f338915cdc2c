// File-name rules for downloads: names come from outside (release files, links, the page),
// so they are made safe before they touch a path.
#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/strings.h"
#include "download/downloader.h"

namespace fs = std::filesystem;

namespace starloom::download {

namespace {

constexpr size_t MaxNameBytes = 180;
constexpr size_t MaxStemBytes = 160;
// A longer "extension" is part of the name, not a type: it is cut with the rest.
constexpr size_t MaxExtBytes = 16;

bool unsafeByte(unsigned char c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      // A NUL would silently cut the path; other control characters are no better.
      return c < 0x20 || c == 0x7f;
  }
}

// U+202A–U+202E and U+2066–U+2069 reorder what follows them on screen, so that a name can show
// an extension it does not have.
bool bidiControlAt(std::string_view s, size_t i) {
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xE2) return false;
  auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

// Names Windows gives to devices, whatever the extension: "CON", "nul.txt", "aux.tar.gz".
bool reservedOnWindows(std::string_view name) {
  std::string base = base::toLowerASCII(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static constexpr std::string_view fixed[] = {"con", "prn", "aux", "nul"};
  if (std::find(std::begin(fixed), std::end(fixed), base) != std::end(fixed)) return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9';
}

// Stem and extension; the extension runs from the last "." and is empty without one.
std::pair<std::string_view, std::string_view> splitExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

bool occupied(const fs::path& p) {
  std::error_code ec;
  // symlink_status: a dangling link still occupies the name.
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::string SanitizeFileName(std::string_view name) {
  std::string in = base::trimmed(name);
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (bidiControlAt(in, i)) {
      i += 2;
      continue;
    }
    s += unsafeByte(static_cast<unsigned char>(in[i])) ? '_' : in[i];
  }
  size_t b = s.find_first_not_of(". ");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(". ");
  s = s.substr(b, e - b + 1);
  if (reservedOnWindows(s)) s = "_" + s;
  if (s.size() <= MaxNameBytes) return s;
  auto [stem, ext] = splitExt(s);
  if (ext.size() > MaxExtBytes) return std::string(base::cutUTF8(s, MaxStemBytes));
  return std::string(base::cutUTF8(stem, MaxStemBytes)) + std::string(ext);
}

fs::path UniquePath(const fs::path& folder, std::string_view name,
                    const std::function<bool(const fs::path&)>& taken) {
  auto [stem, ext] = splitExt(name);
  auto isFree = [&](const fs::path& p) {
    if (taken && taken(p)) return false;
    fs::path part = p;
    part += ".part";
    return !occupied(p) && !occupied(part);
  };
  fs::path candidate = folder / pathFromUTF8(name);
  for (int n = 1; !isFree(candidate); ++n) {
    candidate = folder / pathFromUTF8(fmt::format("{} ({}){}", stem, n, ext));
  }
  return candidate;
}

}  // namespace starloom::download
