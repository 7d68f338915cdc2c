// Release files filed by platform from their names alone: which operating system and processor a
// file is for, how much it is preferred, the best file per platform and the file to fetch on this
// machine. Pure functions over constant tables; safe from any number of threads.
//
// Classification is cheap (no heap allocation once a thread has warmed up its scratch buffers)
// and depends on the name only, so a caller that sees the same names again (the state reply
// covers every tracked repository) can keep an AssetClass per name and use the index forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "github/platforms.h"
#include "model/release_file.h"

namespace starloom::github {

// The best file found for one platform.
struct PlatformAsset {
  std::string Platform;
  std::string Name;
  std::int64_t Size = 0;
  std::string URL;
  int Score = 0;  // platformScore of the file for Platform
  std::string Digest;
  bool Remembered = false;  // the user's remembered file, not the automatic pick
};

// What ClassifyAsset learns from a file name.
struct AssetClass {
  int Row = -1;   // row of Platforms; -1 when the name is rejected (checksums, notes, blank)
  int Score = 0;  // platformScore of the name for its own platform

  bool Classified() const { return Row >= 0; }
  // The platform identifier, "" when not classified.
  std::string_view Platform() const { return Classified() ? Platforms[Row].ID : std::string_view{}; }
};

// How well a file suits this Windows machine; Excluded files are never picked automatically.
struct AssetScore {
  int Score = 0;
  bool Excluded = false;
};

AssetClass ClassifyAsset(std::string_view name);

// Preference of a file for the given platform: 0..115, higher is better. An identifier outside
// the table scores like a generic row of an operating system.
int platformScore(std::string_view name, std::string_view platform);

// hostArch uses the tool-chain's names: "amd64" (also when empty), "arm64" or "386".
AssetScore ScoreAsset(std::string_view name, std::string_view hostArch);
AssetScore ScoreAsset(const AssetClass& c, std::string_view hostArch);

// At most one file per platform, in table order. Ties on score go to the name that sorts first
// ignoring case.
std::vector<PlatformAsset> BestPerPlatform(std::span<const model::ReleaseFile> assets);

// The best file classified exactly as platform (case-sensitive), or nullptr.
const model::ReleaseFile* MatchPlatform(std::span<const model::ReleaseFile> assets, std::string_view platform);

// The file to fetch without asking: the best Windows file, or a generic file when it is the only
// candidate and no file is meant for another system; nullptr when the user has to choose. Ties go to the earlier file.
const model::ReleaseFile* MatchWindowsAsset(std::span<const model::ReleaseFile> assets, std::string_view hostArch);

// Every file once, best first: candidates by score, then excluded files, each group
// alphabetically ignoring case.
std::vector<model::ReleaseFile> RankedAssets(std::span<const model::ReleaseFile> assets, std::string_view hostArch);

// Index forms for callers that keep their own records or cached classifications: element i
// stands for the caller's file i. Results name positions in that list.
struct ClassifiedName {
  std::string_view Name;
  AssetClass Class;
};
struct PlatformPick {
  int Row = -1;
  std::size_t Index = 0;
  int Score = 0;
};
std::vector<PlatformPick> BestIndexPerPlatform(std::span<const ClassifiedName> assets);
std::optional<std::size_t> MatchPlatformIndex(std::span<const ClassifiedName> assets,
                                              std::string_view platform);
std::optional<std::size_t> MatchWindowsIndex(std::span<const ClassifiedName> assets,
                                             std::string_view hostArch);
std::vector<std::size_t> RankedOrder(std::span<const ClassifiedName> assets, std::string_view hostArch);

// ---- the machine the program runs on ----

// The platform row of a machine, from its operating system ("windows", "linux", "darwin" or
// "macos", "android") and its processor as the system names it (x86_64, aarch64, armv7l, i686,
// ...; the tool-chain's amd64, arm64 and 386 too). An unknown processor gives the OS's generic
// row (Windows: x64), an unknown OS "generic".
std::string_view HostPlatformFor(std::string_view os, std::string_view machine);
// The row of the machine this process runs on.
std::string_view HostPlatform();

// How well a file suits a host platform. Windows hosts: ScoreAsset with the host's processor.
// Other hosts: files of the host's own row and generic files are candidates, the rest excluded.
AssetScore HostScore(const AssetClass& c, std::string_view host);
// The file to fetch without asking on host: on Windows MatchWindowsAsset; elsewhere the best
// file of the host's row as MatchPlatform picks it, else a generic file when it is the only
// candidate and no file is meant for another system; nullptr when the user has to choose.
const model::ReleaseFile* MatchHostAsset(std::span<const model::ReleaseFile> assets, std::string_view host);
// RankedAssets with HostScore for host.
std::vector<model::ReleaseFile> RankedAssetsFor(std::span<const model::ReleaseFile> assets, std::string_view host);

// The comparison form of a name: lower case, words split at white space and the usual separators,
// architecture spellings unified (x86_64, amd64 -> x64; aarch64 -> arm64; armhf -> armv7, ...),
// one space around every word: " tool linux x64 deb ". "" when no word is left.
std::string normalizeAssetName(std::string_view name);

// Checksums, signatures, metadata, update manifests and other files nobody installs (never
// picked automatically, still downloadable by hand); blank names too.
bool isJunkAsset(std::string_view name);

}  // namespace starloom::github
