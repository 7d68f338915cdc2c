// Release file names from any repository: classification and ranking never fail, stay in
// their ranges and agree with each other.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "github/assets.h"

using namespace starloom::github;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string norm = normalizeAssetName(all);
  // " word word " or nothing: every word is framed by single spaces.
  if (!norm.empty() && (norm.front() != ' ' || norm.back() != ' ' || norm.find("  ") != std::string::npos))
    __builtin_trap();
  AssetClass c = ClassifyAsset(all);
  if (c.Row < -1 || c.Row >= PlatformCount) __builtin_trap();
  if (c.Classified() && c.Score != platformScore(all, c.Platform())) __builtin_trap();
  for (const auto& p : Platforms) {
    int s = platformScore(all, p.ID);
    if (s < 0 || s > 115) __builtin_trap();
  }
  (void)isJunkAsset(all);

  // The input as a release: names split at new lines.
  std::vector<AssetInfo> assets;
  size_t pos = 0;
  while (pos <= all.size() && assets.size() < 64) {
    size_t nl = all.find('\n', pos);
    std::string_view name = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    assets.push_back({std::string(name), static_cast<std::int64_t>(assets.size()), "https://x/" + std::to_string(assets.size()), ""});
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto best = BestPerPlatform(assets);
  for (const auto& b : best) {
    const AssetInfo* m = MatchPlatform(assets, b.Platform);
    if (m == nullptr) __builtin_trap();
  }
  for (const char* arch : {"amd64", "arm64", "386"}) {
    auto ranked = RankedAssets(assets, arch);
    if (ranked.size() != assets.size()) __builtin_trap();
    (void)MatchWindowsAsset(assets, arch);
  }
  return 0;
}
