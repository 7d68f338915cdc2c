#include "github/choice.h"

#include <algorithm>

namespace starloom::github {

namespace {

bool versionChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The run of version characters starting at i, and where the dots around its core end.
struct Run {
  size_t begin, end;          // the whole run
  size_t coreBegin, coreEnd;  // without dots at either end
};

Run runAt(std::string_view s, size_t i) {
  Run r{i, i, i, i};
  while (r.end < s.size() && versionChar(s[r.end])) ++r.end;
  r.coreBegin = r.begin;
  while (r.coreBegin < r.end && s[r.coreBegin] == '.') ++r.coreBegin;
  r.coreEnd = r.end;
  while (r.coreEnd > r.coreBegin && s[r.coreEnd - 1] == '.') --r.coreEnd;
  return r;
}

}  // namespace

std::string tagVersion(std::string_view tag) {
  for (size_t i = 0; i < tag.size();) {
    if (!versionChar(tag[i])) {
      ++i;
      continue;
    }
    Run r = runAt(tag, i);
    if (r.coreBegin < r.coreEnd) return std::string(tag.substr(r.coreBegin, r.coreEnd - r.coreBegin));
    i = r.end;
  }
  return "";
}

std::string AssetPattern(std::string_view name, std::string_view tag) {
  std::string v = tagVersion(tag);
  if (v.empty()) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (!versionChar(name[i])) {
      out.push_back(name[i++]);
      continue;
    }
    Run r = runAt(name, i);
    std::string_view core = name.substr(r.coreBegin, r.coreEnd - r.coreBegin);
    if (core == v) {
      out.append(name.substr(r.begin, r.coreBegin - r.begin));
      out.append("{v}");
      out.append(name.substr(r.coreEnd, r.end - r.coreEnd));
    } else {
      out.append(name.substr(r.begin, r.end - r.begin));
    }
    i = r.end;
  }
  return out;
}

const model::ReleaseFile* RememberedAsset(std::span<const model::ReleaseFile> assets, std::string_view tag, std::string_view pattern) {
  if (pattern.empty()) return nullptr;
  for (const auto& a : assets) {
    if (AssetPattern(a.Name, tag) == pattern) return &a;
  }
  return nullptr;
}

std::vector<PlatformAsset> BestPerPlatform(std::span<const model::ReleaseFile> assets, const model::ReleaseFile* remembered) {
  std::vector<PlatformAsset> out = BestPerPlatform(assets);
  if (!remembered) return out;
  AssetClass c = ClassifyAsset(remembered->Name);
  if (!c.Classified()) return out;
  PlatformAsset mine{std::string(c.Platform()), remembered->Name, remembered->Size, remembered->URL,
                     c.Score,                   remembered->Digest, true};
  auto at = std::find_if(out.begin(), out.end(), [&](const PlatformAsset& p) { return PlatformIndex(p.Platform) >= c.Row; });
  if (at != out.end() && at->Platform == mine.Platform) *at = std::move(mine);
  else out.insert(at, std::move(mine));
  return out;
}

const model::ReleaseFile* PlatformPick(std::span<const model::ReleaseFile> assets, std::string_view platform, const model::ReleaseFile* remembered) {
  if (remembered && ClassifyAsset(remembered->Name).Platform() == platform) return remembered;
  return MatchPlatform(assets, platform);
}

const model::ReleaseFile* AutoAsset(std::span<const model::ReleaseFile> assets, std::string_view host, const model::ReleaseFile* remembered) {
  const model::ReleaseFile* pick = MatchHostAsset(assets, host);
  if (!remembered) return pick;
  AssetClass mine = ClassifyAsset(remembered->Name);
  if (pick) return ClassifyAsset(pick->Name).Row == mine.Row ? remembered : pick;
  return HostScore(mine, host).Excluded ? nullptr : remembered;
}

std::vector<model::ReleaseFile> RankedChoice(std::span<const model::ReleaseFile> assets, std::string_view host,
                                    const model::ReleaseFile* remembered) {
  std::vector<model::ReleaseFile> out = RankedAssetsFor(assets, host);
  if (!remembered) return out;
  auto it = std::find_if(out.begin(), out.end(), [&](const model::ReleaseFile& a) {
    return a.Name == remembered->Name && a.URL == remembered->URL;
  });
  if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  return out;
}

std::string RememberAfterChoice(std::span<const model::ReleaseFile> assets, std::string_view tag, std::string_view host,
                                const model::ReleaseFile& chosen, std::string_view current) {
  AssetClass c = ClassifyAsset(chosen.Name);
  if (!c.Classified()) return std::string(current);
  bool automatic = MatchPlatform(assets, c.Platform()) == &chosen;
  bool settlesQuestion = !MatchHostAsset(assets, host) && !HostScore(c, host).Excluded;
  if (!automatic || settlesQuestion) return AssetPattern(chosen.Name, tag);
  const model::ReleaseFile* r = RememberedAsset(assets, tag, current);
  if (r && r != &chosen && ClassifyAsset(r->Name).Row == c.Row) return "";
  return std::string(current);
}

}  // namespace starloom::github
