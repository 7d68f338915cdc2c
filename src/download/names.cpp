// File-name rules for downloads: names come from outside (release files, links, the page),
// so they are made safe before they touch a path.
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

bool unsafeByte(unsigned char c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      // A NUL would silently cut the path; other control characters are no better.
      return c < 0x20 || c == 0x7f;
  }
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
  std::string s = base::trimmed(name);
  for (char& c : s) {
    if (unsafeByte(static_cast<unsigned char>(c))) c = '_';
  }
  size_t b = s.find_first_not_of(". ");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(". ");
  s = s.substr(b, e - b + 1);
  if (s.size() <= MaxNameBytes) return s;
  auto [stem, ext] = splitExt(s);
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
