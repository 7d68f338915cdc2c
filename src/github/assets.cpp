#include "github/assets.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "base/per_thread.h"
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

constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A text of up to 9 bytes as two integers, so that looking a word or an extension up in the
// tables below costs integer compares rather than a memcmp per candidate.
struct Key {
  std::uint64_t lo = 0;
  std::uint8_t hi = 0;
  std::uint8_t len = 0;

  static constexpr size_t maxLen = 9;
  // The letters are lower-cased on the way in.
  static constexpr Key of(std::string_view s) {
    Key k;
    k.len = static_cast<std::uint8_t>(s.size());
    for (size_t i = 0; i < s.size() && i < 8; ++i)
      k.lo |= std::uint64_t(static_cast<unsigned char>(lowerASCII(s[i]))) << (8 * i);
    if (s.size() > 8) k.hi = static_cast<std::uint8_t>(lowerASCII(s[8]));
    return k;
  }
  constexpr bool operator==(const Key&) const = default;
};

// Short texts grouped by length, each with a value, so that a lookup compares with a few
// candidates of the same length only.
template <size_t N>
struct KeyTable {
  std::array<std::array<Key, N>, Key::maxLen + 1> keys{};
  std::array<std::array<std::uint32_t, N>, Key::maxLen + 1> values{};
  std::array<size_t, Key::maxLen + 1> count{};

  constexpr void add(std::string_view s, std::uint32_t value) {
    keys[s.size()][count[s.size()]] = Key::of(s);
    values[s.size()][count[s.size()]++] = value;
  }
  // The value of s in any letter case, or 0.
  std::uint32_t find(std::string_view s) const {
    size_t n = s.size();
    if (n > Key::maxLen || count[n] == 0) return 0;
    Key k = Key::of(s);
    for (size_t i = 0; i < count[n]; ++i)
      if (keys[n][i] == k) return values[n][i];
    return 0;
  }
};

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
    {".minisig", Junk, OS::None, 0}, {".sha384", Junk, OS::None, 0},  {".b3", Junk, OS::None, 0},

    {".dmg", Plain, OS::Macos, 20},     {".pkg", Plain, OS::Macos, 15},     {".mpkg", Plain, OS::Macos, 15},
    {".exe", Plain, OS::Windows, 20},   {".msi", Plain, OS::Windows, 15},   {".msix", Plain, OS::Windows, 15},
    {".apk", Plain, OS::Android, 20},   {".aab", Plain, OS::Android, 15},   {".deb", Plain, OS::Linux, 15},
    {".rpm", Plain, OS::Linux, 12},     {".appimage", Plain, OS::Linux, 20}, {".flatpak", Plain, OS::Linux, 0},
    {".snap", Plain, OS::Linux, 0},     {".zip", Plain, OS::None, 10},      {".7z", Plain, OS::None, 8},
};
// Values are positions in suffixRules plus one.
constexpr auto suffixTable = [] {
  KeyTable<std::size(suffixRules)> t;
  for (size_t i = 0; i < std::size(suffixRules); ++i) t.add(suffixRules[i].ext, static_cast<std::uint32_t>(i + 1));
  return t;
}();

struct SuffixFacts {
  bool junk = false;
  OS os = OS::None;
  int bonus = 0;
};

bool containsFolded(std::string_view s, std::string_view lowerWord) {
  for (size_t i = 0; i + lowerWord.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < lowerWord.size() && lowerASCII(s[i + k]) == lowerWord[k]) ++k;
    if (k == lowerWord.size()) return true;
  }
  return false;
}

// Checksum lists and update manifests whose names carry no telling extension:
// "tool_1.0_sha256sums", "SHA256SUMS", "checksums", an updater's "RELEASES".
bool manifestName(std::string_view s) {
  return containsFolded(s, "sums") || containsFolded(s, "checksum") ||
         base::equalFoldASCII(s, "releases");
}

// s is the trimmed name in any letter case.
SuffixFacts suffixFacts(std::string_view s) {
  SuffixFacts f;
  if (s.empty() || manifestName(s)) {
    f.junk = true;
    return f;
  }
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || s.size() - dot > Key::maxLen) return f;
  std::string_view ext = s.substr(dot);
  if (std::uint32_t pos = suffixTable.find(ext)) {
    const SuffixRule& r = suffixRules[pos - 1];
    f.junk = r.kind == Junk;
    f.os = r.os;
    f.bonus = r.bonus;
  } else if (Key::of(ext) == Key::of(".gz") && s.size() >= 7 && Key::of(s.substr(s.size() - 7)) == Key::of(".tar.gz")) {
    f.bonus = 8;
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
constexpr auto wordTable = [] {
  KeyTable<std::size(wordRules)> t;
  for (const auto& r : wordRules) t.add(r.word, r.flags);
  return t;
}();

// ---- normalisation -----------------------------------------------------------------------------

// The first four letters of a text as one integer, first letter highest.
constexpr std::uint32_t quad(std::string_view s) {
  std::uint32_t q = 0;
  for (size_t i = 0; i < 4 && i < s.size(); ++i) q = q << 8 | static_cast<unsigned char>(s[i]);
  return s.size() >= 4 ? q : q << 8 * (4 - s.size());
}

struct Replacement {
  std::string_view from, to;
};
// Applied one after the other, in this order: a later spelling may be part of an earlier one.
// A replacement text never forms a spelling further down the list, so a spelling can only be
// present if its first four letters were there before any replacement.
constexpr Replacement replacements[] = {
    {"x86_64", " x64 "},      {"x86-64", " x64 "},       {"amd64", " x64 "},   {"aarch64", " arm64 "},
    {"armv8l", " arm64 "},    {"arm64e", " arm64 "},     {"armv7l", " armv7 "}, {"armhf", " armv7 "},
    {"armeabi-v7a", " armv7 "}, {"armeabi", " armv7 "}, {"arm64-v8a", " arm64 "}, {"universal2", " universal "},
};
// Distinct first-four-letter groups of the spellings.
constexpr std::uint32_t replacementQuads[] = {quad("x86_"), quad("x86-"), quad("amd6"), quad("aarc"),
                                              quad("armv"), quad("arm6"), quad("armh"), quad("arme"),
                                              quad("univ")};
constexpr unsigned quadBit(std::uint32_t q) {
  for (unsigned i = 0; i < std::size(replacementQuads); ++i)
    if (replacementQuads[i] == q) return 1u << i;
  return 0;
}

// A collision-free hash of the groups into 32 slots, so that scanning a name costs one multiply
// and one compare per letter.
struct QuadHash {
  std::uint32_t mul = 0;
  std::array<std::uint32_t, 32> key{};
  std::array<unsigned, 32> bit{};  // 0 in empty slots

  constexpr QuadHash() {
    for (std::uint32_t m = 0x9E3779B1u; mul == 0; m += 2) {
      std::array<bool, 32> used{};
      bool ok = true;
      for (std::uint32_t q : replacementQuads) {
        std::uint32_t h = (q * m) >> 27;
        ok = ok && !used[h];
        used[h] = true;
      }
      if (ok) mul = m;
    }
    for (std::uint32_t q : replacementQuads) {
      key[(q * mul) >> 27] = q;
      bit[(q * mul) >> 27] = quadBit(q);
    }
  }
  unsigned bitOf(std::uint32_t q) const {
    std::uint32_t h = (q * mul) >> 27;
    return key[h] == q ? bit[h] : 0;
  }
};
constexpr QuadHash quadHash;

constexpr auto separators = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("_-+.()[]{}/\\ \t\n\v\f\r")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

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
Scratch& scratch() { return base::perThread<Scratch>(); }

// Collects the flags of a sequence of words; "apple silicon" counts only as two adjacent words.
struct WordFlags {
  std::uint32_t all = 0;
  std::uint32_t prev = 0;

  void add(std::string_view word) {
    std::uint32_t f = wordTable.find(word);
    if ((prev & WApple) && (f & WSilicon)) all |= WArm64;
    all |= f;
    prev = f;
  }
};

// Flags of every word of a normalised name.
std::uint32_t wordFlags(std::string_view norm) {
  WordFlags w;
  for (size_t i = 1; i < norm.size();) {
    size_t end = norm.find(' ', i);
    w.add(norm.substr(i, end - i));
    i = end + 1;
  }
  return w.all;
}

// Trimming decodes UTF-8 from both ends; nearly every name needs none.
std::string_view trimName(std::string_view s) {
  auto plain = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x80 && u != ' ' && (u < '\t' || u > '\r');
  };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return base::trimSpace(s);
}

// Writes the normalised form of a trimmed name into out, using tmp as working space, and returns
// the flags of its words.
std::uint32_t normalizeInto(std::string_view t, std::string& out, std::string& tmp) {
  std::string& low = tmp;
  low.resize(t.size());
  // Lower-case, and note which spellings could occur (by their first letters) on the way.
  constexpr std::uint32_t x86 = quad("x86") >> 8;
  std::uint32_t last = 0;
  unsigned seen = 0;
  bool seenX86 = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = lowerASCII(t[i]);
    low[i] = c;
    last = last << 8 | static_cast<unsigned char>(c);
    seen |= quadHash.bitOf(last);
    seenX86 |= (last & 0xFFFFFF) == x86;
  }
  if (seen) {
    for (const auto& r : replacements)
      if (seen & quadBit(quad(r.from))) replaceAll(low, r.from, r.to, out);
  }

  // Words joined by single spaces, with a space on either end: never longer than the input + 2.
  out.resize(low.size() + 2);
  char* o = out.data();
  o[0] = ' ';
  size_t k = 1, wordStart = 1;
  bool prevSep = true;
  WordFlags words;
  for (size_t i = 0; i < low.size();) {
    auto c = static_cast<unsigned char>(low[i]);
    size_t n = 1;
    bool sep;
    if (c < 0x80) [[likely]] {
      sep = separators[c];
    } else {
      char32_t cp;
      n = base::decodeUTF8At(low, i, cp);
      sep = base::isSpace(cp);
    }
    if (sep) {
      if (!prevSep) {
        words.add(std::string_view(o + wordStart, k - wordStart));
        o[k++] = ' ';
        wordStart = k;
      }
    } else {
      for (size_t j = 0; j < n; ++j) o[k++] = low[i + j];
    }
    prevSep = sep;
    i += n;
  }
  if (!prevSep) {
    words.add(std::string_view(o + wordStart, k - wordStart));
    o[k++] = ' ';
  }
  if (k == 1) {
    out.clear();
    return 0;
  }
  out.resize(k);
  // Catches x86.64 and similar forms once the separators are gone; that changes the words.
  if (seenX86 && out.find("x86 64") != std::string::npos) {
    replaceAll(out, "x86 64", "x64", low);
    return wordFlags(out);
  }
  return words.all;
}

// ---- classification ----------------------------------------------------------------------------

struct Facts {
  SuffixFacts suffix;
  bool empty = true;  // no word left after normalising
  std::uint32_t words = 0;
};

Facts factsOf(std::string_view name) {
  Facts f;
  std::string_view t = trimName(name);
  f.suffix = suffixFacts(t);
  auto& s = scratch();
  f.words = normalizeInto(t, s.a, s.b);
  f.empty = s.a.empty();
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
  bool otherSystems = false;
  for (size_t i = 0; i < n; ++i) {
    AssetClass c = classAt(i);
    AssetScore s = ScoreAsset(c, hostArch);
    if (s.Excluded) {
      otherSystems = otherSystems || c.Classified();
      continue;
    }
    ++candidates;
    if (s.Score > bestScore) {
      bestScore = s.Score;
      best = i;
    }
  }
  // A low score means a generic file; take it only when nothing else could be meant: not
  // beside another one, nor beside files for other systems (it may well be one of theirs).
  if (best && bestScore < 60 && (candidates != 1 || otherSystems)) return std::nullopt;
  return best;
}

// Candidates first, by score, then the excluded; each group alphabetically ignoring case.
template <class NameAt>
std::vector<size_t> rankedByScore(size_t n, NameAt nameAt, const std::vector<AssetScore>& scores) {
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

template <class NameAt, class ClassAt>
std::vector<size_t> rankedOrder(size_t n, NameAt nameAt, ClassAt classAt, std::string_view hostArch) {
  std::vector<AssetScore> scores(n);
  for (size_t i = 0; i < n; ++i) scores[i] = ScoreAsset(classAt(i), hostArch);
  return rankedByScore(n, nameAt, scores);
}

}  // namespace

std::string normalizeAssetName(std::string_view name) {
  std::string out, tmp;
  normalizeInto(trimName(name), out, tmp);
  return out;
}

bool isJunkAsset(std::string_view name) { return suffixFacts(trimName(name)).junk; }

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

std::vector<PlatformAsset> BestPerPlatform(std::span<const model::ReleaseFile> assets) {
  auto picks = bestPerPlatform(
      assets.size(), [&](size_t i) -> std::string_view { return assets[i].Name; },
      [&](size_t i) { return ClassifyAsset(assets[i].Name); });
  std::vector<PlatformAsset> out;
  out.reserve(picks.size());
  for (const auto& p : picks) {
    const model::ReleaseFile& a = assets[p.Index];
    out.push_back({std::string(Platforms[p.Row].ID), a.Name, a.Size, a.URL, p.Score, a.Digest});
  }
  return out;
}

const model::ReleaseFile* MatchPlatform(std::span<const model::ReleaseFile> assets, std::string_view platform) {
  auto i = matchPlatform(
      assets.size(), [&](size_t k) -> std::string_view { return assets[k].Name; },
      [&](size_t k) { return ClassifyAsset(assets[k].Name); }, platform);
  return i ? &assets[*i] : nullptr;
}

const model::ReleaseFile* MatchWindowsAsset(std::span<const model::ReleaseFile> assets, std::string_view hostArch) {
  auto i = matchWindows(assets.size(), [&](size_t k) { return ClassifyAsset(assets[k].Name); }, hostArch);
  return i ? &assets[*i] : nullptr;
}

std::vector<model::ReleaseFile> RankedAssets(std::span<const model::ReleaseFile> assets, std::string_view hostArch) {
  std::vector<AssetClass> classes(assets.size());
  for (size_t i = 0; i < assets.size(); ++i) classes[i] = ClassifyAsset(assets[i].Name);
  auto order = rankedOrder(
      assets.size(), [&](size_t i) -> std::string_view { return assets[i].Name; },
      [&](size_t i) { return classes[i]; }, hostArch);
  std::vector<model::ReleaseFile> out;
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

// ---- the machine the program runs on ----

namespace {

// The tool-chain's processor name of a Windows row, for ScoreAsset.
std::string_view windowsArch(int row) {
  if (row == WindowsArm64) return "arm64";
  if (row == WindowsX86) return "386";
  return "amd64";
}

}  // namespace

std::string_view HostPlatformFor(std::string_view os, std::string_view machine) {
  std::string m = base::toLowerASCII(machine);
  Arch arch = Arch::None;
  if (m == "x86_64" || m == "amd64" || m == "x64") arch = Arch::X64;
  else if (m == "aarch64" || m == "arm64" || m == "aarch64_be" || m == "armv8b") arch = Arch::Arm64;
  // armv8l is a 64-bit processor running 32-bit code, which is what this process can start.
  else if (m == "arm" || m.starts_with("armv6") || m.starts_with("armv7") || m == "armv8l") arch = Arch::Armv7;
  else if (m == "386" || m == "x86" || (m.size() == 4 && m[0] == 'i' && m.ends_with("86"))) arch = Arch::X86;
  std::string o = base::toLowerASCII(os);
  OS kind = o == "windows" ? OS::Windows
            : o == "linux" ? OS::Linux
            : (o == "darwin" || o == "macos") ? OS::Macos
            : o == "android" ? OS::Android
                             : OS::None;
  return Platforms[rowOf(kind, arch)].ID;
}

AssetScore HostScore(const AssetClass& c, std::string_view host) {
  int row = PlatformIndex(host);
  if (row == WindowsX64 || row == WindowsX86 || row == WindowsArm64) return ScoreAsset(c, windowsArch(row));
  if (!c.Classified()) return {0, true};
  if (c.Row == Generic || c.Row == row) return {c.Score, false};
  return {0, true};
}

const model::ReleaseFile* MatchHostAsset(std::span<const model::ReleaseFile> assets, std::string_view host) {
  int row = PlatformIndex(host);
  if (row == WindowsX64 || row == WindowsX86 || row == WindowsArm64) return MatchWindowsAsset(assets, windowsArch(row));
  if (const model::ReleaseFile* own = row != Generic ? MatchPlatform(assets, host) : nullptr) return own;
  // As on Windows: a generic file is taken only when nothing else could be meant.
  const model::ReleaseFile* only = nullptr;
  for (const auto& a : assets) {
    AssetClass c = ClassifyAsset(a.Name);
    if (HostScore(c, host).Excluded) {
      if (c.Classified()) return nullptr;  // a file for another system
      continue;
    }
    if (only) return nullptr;
    only = &a;
  }
  return only;
}

std::vector<model::ReleaseFile> RankedAssetsFor(std::span<const model::ReleaseFile> assets, std::string_view host) {
  std::vector<AssetScore> scores(assets.size());
  for (size_t i = 0; i < assets.size(); ++i) scores[i] = HostScore(ClassifyAsset(assets[i].Name), host);
  auto order = rankedByScore(
      assets.size(), [&](size_t i) -> std::string_view { return assets[i].Name; }, scores);
  std::vector<model::ReleaseFile> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(assets[i]);
  return out;
}

}  // namespace starloom::github
