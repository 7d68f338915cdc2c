#include "github/assets.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "base/strings.h"

namespace starloom::github {

namespace {

enum Row : int {
  WindowsX64, WindowsX86, WindowsArm64,
  MacosX64, MacosArm64, MacosGeneric,
  LinuxX64, LinuxX86, LinuxArm64, LinuxArmv7, LinuxGeneric,
  AndroidArm64, AndroidArmv7, AndroidX86, AndroidX64, AndroidGeneric,
  Generic,
};
static_assert(Platforms[WindowsArm64].ID == "windows-arm64" && Platforms[MacosGeneric].ID == "macos-generic" &&
              Platforms[LinuxGeneric].ID == "linux-generic" && Platforms[AndroidX64].ID == "android-x64" &&
              Platforms[Generic].ID == "generic");

enum class OS : std::uint8_t { None, Macos, Windows, Android, Linux };

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- suffixes ----------------------------------------------------------------------------------

enum SuffixKind : std::uint8_t { Plain, Junk };

struct SuffixRule {
  std::string_view ext;
  SuffixKind kind;
  OS os;
  int bonus;  // package bonus of platformScore
};

// Every suffix the rules know is a single extension, except ".tar.gz" (handled beside it), so
// the rules are looked up by the text from the last dot on.
constexpr SuffixRule suffixRules[] = {
    {".sha256", Junk, OS::None, 0}, {".sha1", Junk, OS::None, 0},     {".sha512", Junk, OS::None, 0},
    {".md5", Junk, OS::None, 0},    {".asc", Junk, OS::None, 0},      {".sig", Junk, OS::None, 0},
    {".sign", Junk, OS::None, 0},   {".txt", Junk, OS::None, 0},      {".json", Junk, OS::None, 0},
    {".xml", Junk, OS::None, 0},    {".yml", Junk, OS::None, 0},      {".yaml", Junk, OS::None, 0},
    {".pem", Junk, OS::None, 0},    {".sbom", Junk, OS::None, 0},     {".intoto", Junk, OS::None, 0},
    {".nupkg", Junk, OS::None, 0},  {".jar", Junk, OS::None, 0},      {".whl", Junk, OS::None, 0},
    {".ipa", Junk, OS::None, 0},    {".blockmap", Junk, OS::None, 0}, {".zsync", Junk, OS::None, 0},
    {".pdb", Junk, OS::None, 0},    {".map", Junk, OS::None, 0},      {".torrent", Junk, OS::None, 0},

    {".dmg", Plain, OS::Macos, 20},     {".pkg", Plain, OS::Macos, 15},     {".mpkg", Plain, OS::Macos, 15},
    {".exe", Plain, OS::Windows, 20},   {".msi", Plain, OS::Windows, 15},   {".msix", Plain, OS::Windows, 15},
    {".apk", Plain, OS::Android, 20},   {".aab", Plain, OS::Android, 15},   {".deb", Plain, OS::Linux, 15},
    {".rpm", Plain, OS::Linux, 12},     {".appimage", Plain, OS::Linux, 20}, {".flatpak", Plain, OS::Linux, 0},
    {".snap", Plain, OS::Linux, 0},     {".zip", Plain, OS::None, 10},      {".7z", Plain, OS::None, 8},
};
constexpr size_t maxExtLen = 9;  // ".blockmap", ".appimage"

struct SuffixFacts {
  bool junk = false;
  OS os = OS::None;
  int bonus = 0;
};

// s is the trimmed name in any letter case.
SuffixFacts suffixFacts(std::string_view s) {
  SuffixFacts f;
  if (s.empty()) {
    f.junk = true;
    return f;
  }
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || s.size() - dot > maxExtLen) return f;
  char buf[maxExtLen];
  size_t n = s.size() - dot;
  for (size_t i = 0; i < n; ++i) buf[i] = lowerASCII(s[dot + i]);
  std::string_view ext(buf, n);
  for (const auto& r : suffixRules) {
    if (r.ext == ext) {
      f.junk = r.kind == Junk;
      f.os = r.os;
      f.bonus = r.bonus;
      return f;
    }
  }
  if (ext == ".gz" && s.size() >= 7) {
    constexpr std::string_view tarGz = ".tar.gz";
    bool match = true;
    for (size_t i = 0; i < tarGz.size(); ++i) match = match && lowerASCII(s[s.size() - 7 + i]) == tarGz[i];
    if (match) f.bonus = 8;
  }
  return f;
}

// ---- words -------------------------------------------------------------------------------------

enum WordFlag : std::uint32_t {
  WMac = 1u << 0,
  WWin = 1u << 1,
  WAndroid = 1u << 2,
  WLinux = 1u << 3,
  WArm64 = 1u << 4,
  WArmv7 = 1u << 5,
  WUniversal = 1u << 6,
  WX64 = 1u << 7,
  WX86 = 1u << 8,
  WInstaller = 1u << 9,
  WApple = 1u << 10,    // first word of "apple silicon"
  WSilicon = 1u << 11,  // second word of "apple silicon"
};

struct WordRule {
  std::string_view word;
  std::uint32_t flags;
};

constexpr WordRule wordRules[] = {
    {"darwin", WMac}, {"macos", WMac}, {"mac", WMac}, {"osx", WMac},
    {"apple", WMac | WApple}, {"silicon", WMac | WSilicon}, {"universal", WMac | WUniversal},
    {"windows", WWin}, {"win", WWin}, {"win64", WWin}, {"win32", WWin | WX86},
    {"android", WAndroid},
    {"linux", WLinux}, {"appimage", WLinux}, {"gnu", WLinux}, {"musl", WLinux},
    {"ubuntu", WLinux}, {"debian", WLinux}, {"fedora", WLinux},
    {"arm64", WArm64}, {"armv8", WArm64}, {"arm8", WArm64},
    {"armv7", WArmv7}, {"armv6", WArmv7}, {"arm32", WArmv7}, {"arm", WArmv7},
    {"fat", WUniversal},
    {"x64", WX64}, {"intel", WX64}, {"64bit", WX64},
    {"x86", WX86}, {"i386", WX86}, {"i686", WX86}, {"386", WX86}, {"32bit", WX86}, {"x32", WX86},
    {"setup", WInstaller}, {"installer", WInstaller}, {"install", WInstaller}, {"portable", WInstaller},
};
constexpr size_t maxWordLen = 9;

// Rules grouped by word length, so a word is compared with a handful of candidates at most.
struct WordTable {
  std::array<std::array<WordRule, std::size(wordRules)>, maxWordLen + 1> byLen{};
  std::array<size_t, maxWordLen + 1> count{};

  constexpr WordTable() {
    for (const auto& r : wordRules) byLen[r.word.size()][count[r.word.size()]++] = r;
  }
  std::uint32_t flags(std::string_view w) const {
    if (w.size() > maxWordLen) return 0;
    const auto& bucket = byLen[w.size()];
    for (size_t i = 0; i < count[w.size()]; ++i)
      if (bucket[i].word == w) return bucket[i].flags;
    return 0;
  }
};
constexpr WordTable wordTable;

// ---- normalisation -----------------------------------------------------------------------------

struct Replacement {
  std::string_view from, to;
};
// Applied one after the other, in this order: a later spelling may be part of an earlier one.
constexpr Replacement replacements[] = {
    {"x86_64", " x64 "},      {"x86-64", " x64 "},       {"amd64", " x64 "},   {"aarch64", " arm64 "},
    {"armv8l", " arm64 "},    {"arm64e", " arm64 "},     {"armv7l", " armv7 "}, {"armhf", " armv7 "},
    {"armeabi-v7a", " armv7 "}, {"armeabi", " armv7 "}, {"arm64-v8a", " arm64 "}, {"universal2", " universal "},
};

bool isSeparator(unsigned char c) {
  switch (c) {
    case '_': case '-': case '+': case '.': case '(': case ')': case '[': case ']':
    case '{': case '}': case '/': case '\\':
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return true;
    default:
      return false;
  }
}

void replaceAll(std::string& s, std::string_view from, std::string_view to, std::string& tmp) {
  size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  tmp.clear();
  size_t start = 0;
  for (; pos != std::string::npos; pos = s.find(from, start)) {
    tmp.append(s, start, pos - start);
    tmp.append(to);
    start = pos + from.size();
  }
  tmp.append(s, start, std::string::npos);
  s.swap(tmp);
}

// Per-thread buffers: classification runs for every file of every repository in one reply.
struct Scratch {
  std::string a, b;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Writes the normalised form of name into out, using tmp as working space.
void normalizeInto(std::string_view name, std::string& out, std::string& tmp) {
  std::string_view t = base::trimSpace(name);
  std::string& low = tmp;
  low.assign(t);
  // Only look for the spellings whose first three letters occur at all; most names have none.
  bool x86 = false, amd = false, aar = false, arm = false, uni = false;
  for (char& c : low) c = lowerASCII(c);
  for (size_t i = 0; i + 2 < low.size(); ++i) {
    std::string_view tri(low.data() + i, 3);
    if (tri == "x86") x86 = true;
    else if (tri == "amd") amd = true;
    else if (tri == "aar") aar = true;
    else if (tri == "arm") arm = true;
    else if (tri == "uni") uni = true;
  }
  if (x86 || amd || aar || arm || uni) {
    for (const auto& r : replacements) {
      bool maybe = (r.from[0] == 'x' && x86) || (r.from[0] == 'u' && uni) ||
                   (r.from.starts_with("amd") && amd) || (r.from.starts_with("aar") && aar) ||
                   (r.from.starts_with("arm") && arm);
      if (maybe) replaceAll(low, r.from, r.to, out);
    }
  }

  // Words joined by single spaces, with a space on either end.
  out.clear();
  out.reserve(low.size() + 2);
  bool pending = true;
  for (size_t i = 0; i < low.size();) {
    auto c = static_cast<unsigned char>(low[i]);
    size_t n = 1;
    bool sep;
    if (c < 0x80) {
      sep = isSeparator(c);
    } else {
      char32_t cp;
      n = base::decodeUTF8At(low, i, cp);
      sep = base::isSpace(cp);
    }
    if (sep) {
      pending = true;
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(low, i, n);
    }
    i += n;
  }
  if (out.empty()) return;
  out.push_back(' ');
  // Catches x86.64 and similar forms once the separators are gone.
  replaceAll(out, "x86 64", "x64", low);
}

// Flags of every word of a normalised name.
std::uint32_t wordFlags(std::string_view norm) {
  std::uint32_t all = 0;
  std::uint32_t prev = 0;
  size_t i = 1;
  while (i < norm.size()) {
    size_t end = norm.find(' ', i);
    std::uint32_t f = wordTable.flags(norm.substr(i, end - i));
    if ((prev & WApple) && (f & WSilicon)) all |= WArm64;
    all |= f;
    prev = f;
    i = end + 1;
  }
  return all;
}

// ---- classification ----------------------------------------------------------------------------

struct Facts {
  SuffixFacts suffix;
  bool empty = true;  // no word left after normalising
  std::uint32_t words = 0;
};

Facts factsOf(std::string_view name) {
  Facts f;
  f.suffix = suffixFacts(base::trimSpace(name));
  auto& s = scratch();
  normalizeInto(name, s.a, s.b);
  f.empty = s.a.empty();
  f.words = wordFlags(s.a);
  return f;
}

OS detectOS(const Facts& f) {
  OS suf = f.suffix.os;
  if (suf == OS::Macos || (f.words & WMac)) return OS::Macos;
  if (suf == OS::Windows || (f.words & WWin)) return OS::Windows;
  if (suf == OS::Android || (f.words & WAndroid)) return OS::Android;
  if (suf == OS::Linux || (f.words & WLinux)) return OS::Linux;
  return OS::None;
}

enum class Arch : std::uint8_t { None, Arm64, Armv7, Universal, X64, X86 };

Arch detectArch(std::uint32_t w) {
  if (w & WArm64) return Arch::Arm64;
  if (w & WArmv7) return Arch::Armv7;
  if (w & WUniversal) return Arch::Universal;
  if (w & WX64) return Arch::X64;
  if (w & WX86) return Arch::X86;
  return Arch::None;
}

int rowOf(OS os, Arch arch) {
  switch (os) {
    case OS::Linux:
      switch (arch) {
        case Arch::X64: return LinuxX64;
        case Arch::X86: return LinuxX86;
        case Arch::Arm64: return LinuxArm64;
        case Arch::Armv7: return LinuxArmv7;
        default: return LinuxGeneric;
      }
    case OS::Macos:
      switch (arch) {
        case Arch::X64: case Arch::X86: return MacosX64;
        case Arch::Arm64: return MacosArm64;
        default: return MacosGeneric;
      }
    case OS::Android:
      switch (arch) {
        case Arch::X64: return AndroidX64;
        case Arch::X86: return AndroidX86;
        case Arch::Arm64: return AndroidArm64;
        case Arch::Armv7: return AndroidArmv7;
        default: return AndroidGeneric;
      }
    case OS::Windows:
      switch (arch) {
        case Arch::X86: return WindowsX86;
        case Arch::Arm64: case Arch::Armv7: return WindowsArm64;
        default: return WindowsX64;
      }
    case OS::None:
      break;
  }
  return Generic;
}

int baseScore(int row) {
  if (row == Generic) return 0;
  return row >= 0 && !Platforms[row].Arch.empty() ? 90 : 60;
}

int scoreFor(int row, const Facts& f) {
  return baseScore(row) + f.suffix.bonus + ((f.words & WInstaller) ? 5 : 0);
}

// Byte-wise order of the ASCII-lower-cased names.
bool lessFolded(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(lowerASCII(a[i]));
    auto y = static_cast<unsigned char>(lowerASCII(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The pick rule shared by BestPerPlatform and MatchPlatform.
bool beats(int score, std::string_view name, int keptScore, std::string_view keptName) {
  return score > keptScore || (score == keptScore && lessFolded(name, keptName));
}

// ---- list algorithms over any record -----------------------------------------------------------
// nameAt(i) gives file i's name and classAt(i) its AssetClass.

template <class NameAt, class ClassAt>
std::vector<PlatformPick> bestPerPlatform(size_t n, NameAt nameAt, ClassAt classAt) {
  std::array<PlatformPick, PlatformCount> kept{};
  for (size_t i = 0; i < n; ++i) {
    AssetClass c = classAt(i);
    if (!c.Classified()) continue;
    PlatformPick& k = kept[c.Row];
    if (k.Row < 0 || beats(c.Score, nameAt(i), k.Score, nameAt(k.Index))) k = {c.Row, i, c.Score};
  }
  std::vector<PlatformPick> out;
  for (const auto& k : kept)
    if (k.Row >= 0) out.push_back(k);
  return out;
}

template <class NameAt, class ClassAt>
std::optional<size_t> matchPlatform(size_t n, NameAt nameAt, ClassAt classAt, std::string_view platform) {
  int row = PlatformIndex(platform);
  if (row < 0) return std::nullopt;
  std::optional<size_t> best;
  int bestScore = 0;
  for (size_t i = 0; i < n; ++i) {
    AssetClass c = classAt(i);
    if (c.Row != row) continue;
    if (!best || beats(c.Score, nameAt(i), bestScore, nameAt(*best))) {
      best = i;
      bestScore = c.Score;
    }
  }
  return best;
}

template <class ClassAt>
std::optional<size_t> matchWindows(size_t n, ClassAt classAt, std::string_view hostArch) {
  std::optional<size_t> best;
  int bestScore = -1000;
  size_t candidates = 0;
  for (size_t i = 0; i < n; ++i) {
    AssetScore s = ScoreAsset(classAt(i), hostArch);
    if (s.Excluded) continue;
    ++candidates;
    if (s.Score > bestScore) {
      bestScore = s.Score;
      best = i;
    }
  }
  // A low score means a generic file; take it only when nothing else could be meant.
  if (best && bestScore < 60 && candidates != 1) return std::nullopt;
  return best;
}

template <class NameAt, class ClassAt>
std::vector<size_t> rankedOrder(size_t n, NameAt nameAt, ClassAt classAt, std::string_view hostArch) {
  std::vector<AssetScore> scores(n);
  for (size_t i = 0; i < n; ++i) scores[i] = ScoreAsset(classAt(i), hostArch);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const AssetScore &a = scores[x], &b = scores[y];
    if (a.Excluded != b.Excluded) return !a.Excluded;
    if (a.Score != b.Score) return a.Score > b.Score;
    return lessFolded(nameAt(x), nameAt(y));
  });
  return order;
}

}  // namespace

std::string normalizeAssetName(std::string_view name) {
  std::string out, tmp;
  normalizeInto(name, out, tmp);
  return out;
}

bool isJunkAsset(std::string_view name) { return suffixFacts(base::trimSpace(name)).junk; }

AssetClass ClassifyAsset(std::string_view name) {
  Facts f = factsOf(name);
  if (f.suffix.junk || f.empty) return {};
  int row = rowOf(detectOS(f), detectArch(f.words));
  return {row, scoreFor(row, f)};
}

int platformScore(std::string_view name, std::string_view platform) {
  return scoreFor(PlatformIndex(platform), factsOf(name));
}

AssetScore ScoreAsset(const AssetClass& c, std::string_view hostArch) {
  if (!c.Classified()) return {0, true};
  if (c.Row == Generic) return {c.Score, false};
  if (c.Row != WindowsX64 && c.Row != WindowsX86 && c.Row != WindowsArm64) return {0, true};
  std::string_view want = hostArch == "arm64" ? "arm64" : hostArch == "386" ? "x86" : "x64";
  std::string_view have = Platforms[c.Row].Arch;
  int s = c.Score;
  if (have != want) s -= (have == "x86" && want == "x64") ? 10 : 15;
  return {s, false};
}

AssetScore ScoreAsset(std::string_view name, std::string_view hostArch) {
  return ScoreAsset(ClassifyAsset(name), hostArch);
}

std::vector<PlatformAsset> BestPerPlatform(std::span<const AssetInfo> assets) {
  auto picks = bestPerPlatform(
      assets.size(), [&](size_t i) -> std::string_view { return assets[i].Name; },
      [&](size_t i) { return ClassifyAsset(assets[i].Name); });
  std::vector<PlatformAsset> out;
  out.reserve(picks.size());
  for (const auto& p : picks) {
    const AssetInfo& a = assets[p.Index];
    out.push_back({std::string(Platforms[p.Row].ID), a.Name, a.Size, a.URL, p.Score});
  }
  return out;
}

const AssetInfo* MatchPlatform(std::span<const AssetInfo> assets, std::string_view platform) {
  auto i = matchPlatform(
      assets.size(), [&](size_t k) -> std::string_view { return assets[k].Name; },
      [&](size_t k) { return ClassifyAsset(assets[k].Name); }, platform);
  return i ? &assets[*i] : nullptr;
}

const AssetInfo* MatchWindowsAsset(std::span<const AssetInfo> assets, std::string_view hostArch) {
  auto i = matchWindows(assets.size(), [&](size_t k) { return ClassifyAsset(assets[k].Name); }, hostArch);
  return i ? &assets[*i] : nullptr;
}

std::vector<AssetInfo> RankedAssets(std::span<const AssetInfo> assets, std::string_view hostArch) {
  std::vector<AssetClass> classes(assets.size());
  for (size_t i = 0; i < assets.size(); ++i) classes[i] = ClassifyAsset(assets[i].Name);
  auto order = rankedOrder(
      assets.size(), [&](size_t i) -> std::string_view { return assets[i].Name; },
      [&](size_t i) { return classes[i]; }, hostArch);
  std::vector<AssetInfo> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(assets[i]);
  return out;
}

std::vector<PlatformPick> BestIndexPerPlatform(std::span<const ClassifiedName> assets) {
  return bestPerPlatform(
      assets.size(), [&](size_t i) { return assets[i].Name; }, [&](size_t i) { return assets[i].Class; });
}

std::optional<size_t> MatchPlatformIndex(std::span<const ClassifiedName> assets, std::string_view platform) {
  return matchPlatform(
      assets.size(), [&](size_t i) { return assets[i].Name; }, [&](size_t i) { return assets[i].Class; },
      platform);
}

std::optional<size_t> MatchWindowsIndex(std::span<const ClassifiedName> assets, std::string_view hostArch) {
  return matchWindows(assets.size(), [&](size_t i) { return assets[i].Class; }, hostArch);
}

std::vector<size_t> RankedOrder(std::span<const ClassifiedName> assets, std::string_view hostArch) {
  return rankedOrder(
      assets.size(), [&](size_t i) { return assets[i].Name; }, [&](size_t i) { return assets[i].Class; },
      hostArch);
}

}  // namespace starloom::github
