// The detail drawer's answers: fetched on demand, kept for a short while, and emptied when a
// run starts.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "manager/manager.h"

namespace starloom::manager {

using base::Error;
using base::Result;

const Error ErrReleaseGone = base::makeSentinel("GitHub 上已没有这个版本", &ErrReleaseGone);

namespace {

std::string cacheKey(std::string_view repo) { return base::toLowerASCII(base::trimSpace(repo)); }

}  // namespace

Result<Detail> Manager::Detail(const base::Ctx& ctx, std::string_view repo) {
  std::string key = cacheKey(repo);
  if (key.empty()) return base::fail("仓库名为空");
  if (auto hit = detailCache_.get(key)) return std::move(*hit);
  if (!st_.Get(repo)) return base::fail(fmt::format("仓库不存在: {}", repo));

  auto client = Client();
  std::optional<Error> remembered;
  auto releases = std::make_shared<std::vector<github::Release>>();
  if (auto rr = client->RecentReleases(ctx, repo, recentCount(config()->RecentCount), "")) {
    for (auto& r : rr->Releases) {
      if (!r.Draft) releases->push_back(std::move(r));
    }
  } else if (!base::is(rr.error(), github::ErrNotFound)) {
    remembered = rr.error();
  }

  manager::Detail d;
  if (!releases->empty()) {
    d.Mode = store::ModeRelease;
  } else if (auto rc = client->ReadmeCommit(ctx, repo)) {
    d.Mode = store::ModeReadme;
    d.Readme = std::move(*rc);
  } else {
    d.Mode = store::ModeNone;
    if (!remembered && !base::is(rc.error(), github::ErrNotFound)) remembered = rc.error();
  }
  if (remembered && releases->empty() && !d.Readme) return base::fail(std::move(*remembered));
  d.Releases = std::move(releases);

  detailCache_.put(key, d);
  return d;
}

Result<ReadmeText> Manager::Readme(const base::Ctx& ctx, std::string_view repo) {
  std::string key = cacheKey(repo);
  if (key.empty()) return base::fail("仓库名为空");
  if (auto hit = readmeCache_.get(key)) return std::move(*hit);
  ReadmeText out;
  if (auto r = Client()->Readme(ctx, repo)) {
    out.Text = std::move(r->Text);
    out.Truncated = r->Truncated;
  } else if (!base::is(r.error(), github::ErrNotFound)) {
    return base::fail(r.error());
  }
  readmeCache_.put(key, out);
  return out;
}

Result<store::RepoState> Manager::DownloadableFiles(const base::Ctx& ctx, std::string_view repo) {
  std::optional<store::RepoState> rec = st_.Get(repo);
  if (!rec) return base::fail(fmt::format("仓库不存在: {}", repo));
  if (std::none_of(rec->Assets.begin(), rec->Assets.end(), [](const model::ReleaseFile& a) { return a.DigestPending; })) {
    return std::move(*rec);
  }
  const std::string tag = rec->LatestTag;
  auto rel = Client()->ReleaseByTag(ctx, rec->FullName, tag);
  if (!rel) {
    if (!base::is(rel.error(), github::ErrNotFound)) return base::fail(base::wrap("获取文件的校验值失败", rel.error()));
    Error gone = ErrReleaseGone;
    gone.text = fmt::format("GitHub 上已没有版本 {}（可能已删除或改名），请刷新后再下载", tag);
    return base::fail(std::move(gone));
  }
  const std::vector<model::ReleaseFile>& files = rel->Assets;
  // Only the files of that release, whatever a run recorded meanwhile.
  auto record = [&](store::RepoState& r) {
    for (store::ReleaseBrief& b : r.Releases) {
      if (b.Tag == tag && !b.Assets.empty()) b.Assets = files;
    }
    if (r.LatestTag == tag) r.Assets = files;
  };
  st_.Mutate(rec->FullName, record);
  reportListChanged();
  record(*rec);
  return std::move(*rec);
}

bool Manager::MarkSeen(std::string_view repo) {
  bool found = st_.MarkSeen(repo);
  if (found) reportListChanged();
  return found;
}

bool Manager::SetMuted(std::string_view repo, bool muted) {
  bool found = st_.SetMuted(repo, muted);
  if (found) reportListChanged();
  return found;
}

void Manager::ApplyPrereleaseRule() {
  if (st_.SetIncludePrereleases(config()->IncludePrereleases)) reportListChanged();
}

}  // namespace starloom::manager
