// A file choice the user made once for a repository, remembered as a name pattern so that the
// same kind of file is found in later releases, and the picks that prefer it. The pattern is
// the file name with every run of digits and dots equal to the release's version written as
// "{v}": tool-1.4.2-linux-musl-x64.tar.gz of tag v1.4.2 is tool-{v}-linux-musl-x64.tar.gz.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "github/assets.h"

namespace starloom::github {

// The version in a tag: its first run of digits and dots holding a digit, without dots at
// either end ("v1.4.2" -> "1.4.2", "release-2024.05" -> "2024.05"); "" when it has no digit.
std::string tagVersion(std::string_view tag);

// The remembered form of a file name of the release tagged tag.
std::string AssetPattern(std::string_view name, std::string_view tag);

// The first file of the release tagged tag whose pattern is pattern; nullptr when pattern is
// empty or no file matches any more.
const model::ReleaseFile* RememberedAsset(std::span<const model::ReleaseFile> assets, std::string_view tag, std::string_view pattern);

// The picks with a remembered file preferred; remembered is an element of assets or nullptr.
//
// BestPerPlatform with the remembered file in place of the automatic pick of its platform.
std::vector<PlatformAsset> BestPerPlatform(std::span<const model::ReleaseFile> assets, const model::ReleaseFile* remembered);
// MatchPlatform, except that the remembered file is the pick of its own platform.
const model::ReleaseFile* PlatformPick(std::span<const model::ReleaseFile> assets, std::string_view platform, const model::ReleaseFile* remembered);
// MatchHostAsset, except that the remembered file wins over a pick of its own platform, and is
// taken when nothing would be picked and it suits the host.
const model::ReleaseFile* AutoAsset(std::span<const model::ReleaseFile> assets, std::string_view host, const model::ReleaseFile* remembered);
// RankedAssetsFor with the remembered file first.
std::vector<model::ReleaseFile> RankedChoice(std::span<const model::ReleaseFile> assets, std::string_view host,
                                    const model::ReleaseFile* remembered);

// What a download of chosen (an element of assets, the release tagged tag) by the user's own
// choice does to the remembered pattern current: the pattern to keep from now on. A file other
// than the automatic pick of its platform, or one that settles a choice the host would have
// asked for, is remembered; going back to the automatic pick of the remembered file's
// platform forgets; anything else keeps current.
std::string RememberAfterChoice(std::span<const model::ReleaseFile> assets, std::string_view tag, std::string_view host,
                                const model::ReleaseFile& chosen, std::string_view current);

}  // namespace starloom::github
