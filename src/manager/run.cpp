// One refresh run: the starred listing, the per-repository checks on a bounded pool of
// workers, and the close that every claimed run passes through once.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "base/sync.h"
#include "manager/manager.h"

namespace starloom::manager {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

std::string nowRFC3339() { return base::formatRFC3339(std::chrono::system_clock::now()); }

bool isRateLimit(const Error& e) { return base::as<github::RateLimitError>(e) != nullptr; }

// The tracked data of the modes a check leaves (seen values stay).
void clearRelease(store::RepoState& r) {
  r.LatestTag.clear();
  r.LatestName.clear();
  r.ReleaseURL.clear();
  r.PublishedAt.clear();
  r.Prerelease = false;
  r.Assets.clear();
  r.Releases.clear();
  r.ETag.clear();
}

void clearReadme(store::RepoState& r) {
  r.ReadmeSHA.clear();
  r.ReadmeMessage.clear();
  r.ReadmeAuthor.clear();
  r.ReadmeAt.clear();
  r.ReadmeURL.clear();
}

}  // namespace

struct Manager::Run {
  base::Ctx ctx = base::Context::withCancel(base::Context::background());
  Clock::time_point started = Clock::now();
  std::vector<store::RepoPtr> recs;
  std::atomic<size_t> next{0};

  std::mutex countMu;
  std::int64_t updated = 0;    // guarded by countMu
  std::int64_t failed = 0;     // guarded by countMu
  std::int64_t noRelease = 0;  // guarded by countMu
  std::vector<std::string> news;  // guarded by countMu

  bool batched = false;            // checks go in batched queries (set before the workers start)
  std::atomic<bool> batchOff{false};  // a batched query failed: the rest go one by one
  base::Once batchOffOnce;

  base::Once quotaOnce;
  std::string abortMsg;  // written once by the quota winner, read after the workers ended

  std::mutex lastMu;
  Clock::time_point lastEvent;  // guarded by lastMu
};

// Closes the run on every way out of execute, with whatever the summary says by then.
class Manager::Closing {
 public:
  Closing(Manager& m, Run& run) : m_(m), run_(run) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() { m_.close(run_, sum); }
  Summary sum;

 private:
  Manager& m_;
  Run& run_;
};

Result<std::unique_ptr<Manager::Run>> Manager::claim(Trigger trigger) {
  if (config()->Token.empty()) return base::fail(ErrNoToken);
  auto run = std::make_unique<Run>();
  {
    std::unique_lock lock(mu_);
    if (refreshing_) return base::fail(ErrBusy);
    cancel_ = run->ctx;
    refreshing_ = true;
    ++runs_;
    progress_ = {};
    progress_.Phase = "starred";
    progress_.StartedAt = nowRFC3339();
    progress_.Automatic = trigger == Trigger::Schedule;
  }
  detailCache_.clear();
  readmeCache_.clear();
  return run;
}

Result<void> Manager::Start(bool force, Trigger trigger) {
  auto run = claim(trigger);
  if (!run) return base::fail(run.error());
  std::lock_guard lock(runnerMu_);
  // The previous task has let go of its claim; it may still be sending its last event.
  if (runner_.joinable()) runner_.join();
  Run* r = run->get();
  try {
    runner_ = std::thread([this, owned = std::move(*run), force] {
      if (auto done = execute(*owned, force); !done) logf_("刷新失败: {}", done.error().text);
    });
  } catch (const std::system_error& e) {
    // Never started: the claim still ends the way every run does.
    Summary sum;
    sum.Aborted = true;
    sum.Message = e.what();
    close(*r, sum);
    return base::fail(std::string(e.what()));
  }
  return {};
}

Result<void> Manager::Refresh(bool force) {
  auto run = claim();
  if (!run) return base::fail(run.error());
  return execute(**run, force);
}

void Manager::close(Run& run, Summary& sum) {
  run.ctx->cancel();
  sum.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.started).count();
  {
    std::shared_lock lock(mu_);
    sum.Total = progress_.Total;
    sum.Updated = progress_.Updated;
    sum.Failed = progress_.Failed;
    sum.Automatic = progress_.Automatic;
  }
  const auto finished = std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now());
  st_.SetLastRefresh(finished);
  if (auto r = st_.Flush(); !r) logf_("刷新结束保存状态失败: {}", r.error().text);
  {
    std::unique_lock lock(mu_);
    refreshing_ = false;
    cancel_.reset();
    progress_.Phase = "idle";
    progress_.FinishedAt = nowRFC3339();
    progress_.Current.clear();
    lastRefresh_ = finished;
  }
  if (sum.Message.empty()) sum.Message = "刷新完成";
  if (observer_.done) observer_.done(sum, Rate(), User());
  logf_("刷新结束: 共 {}，新版本 {}，失败 {}，耗时 {}ms，中止={}", sum.Total, sum.Updated, sum.Failed,
        sum.DurationMs, sum.Aborted);
  // The last use of this: from here on the destructor may go ahead.
  std::unique_lock lock(mu_);
  --runs_;
  idle_.notify_all();
}

Result<void> Manager::execute(Run& run, bool force) {
  Closing closing(*this, run);
  Summary& sum = closing.sum;
  reportProgress(Progress());

  auto client = Client();
  auto listed = client->ListStarred(run.ctx, [&](int n) {
    manager::Progress p;
    {
      std::unique_lock lock(mu_);
      progress_.Phase = "starred";
      progress_.Total = n;
      p = progress_;
    }
    reportProgress(p);
  });
  if (!listed) {
    Error err = listed.error();
    sum.Message = runFailed(err);
    sum.Aborted = true;
    logf_("拉取星标列表失败: {}", err.text);
    if (observer_.aborted) observer_.aborted(err);
    return base::fail(std::move(err));
  }

  std::string login = User();
  if (login.empty()) {
    const std::uint64_t generation = config().generation;
    if (auto u = client->CurrentUser(run.ctx); u && !u->empty()) {
      login = *u;
      std::unique_lock lock(mu_);
      learnedUser_ = login;
      learnedAt_ = generation;
    }
  }

  std::vector<store::RepoMeta> metas;
  metas.reserve(listed->size());
  for (const github::Repo& r : *listed) {
    metas.push_back({r.FullName, r.Description, r.HTMLURL, r.StargazersCount, r.Language, r.Archived,
                     !login.empty() && base::equalFoldASCII(login, r.Owner.Login), r.StarredAt});
  }
  const store::SyncOutcome synced = st_.SyncStarred(metas);
  if (synced.heldBack) {
    logf_("星标列表只剩 {} 个，{} 个仓库的记录暂时保留，待下次刷新确认", metas.size(), synced.heldBack);
  }
  if (synced.unstarred || synced.restored) {
    logf_("已取消星标 {} 个（记录保留 {} 天），重新加星 {} 个", synced.unstarred,
          std::chrono::duration_cast<std::chrono::hours>(store::UnstarredKeep).count() / 24, synced.restored);
  }
  reportListChanged();

  run.recs = st_.SnapshotShared();
  manager::Progress snap;
  {
    std::unique_lock lock(mu_);
    progress_.Phase = "checking";
    progress_.Total = static_cast<std::int64_t>(run.recs.size());
    progress_.Done = 0;
    snap = progress_;
  }
  reportProgress(snap);

  // A fixed pool fed in snapshot order: a worker takes the next record (or batch of records)
  // until the list ends or the run is cancelled.
  run.batched = !force && run.recs.size() >= batchFrom_;
  const size_t step = run.batched ? github::BatchSize : 1;
  size_t workers = std::min<size_t>(workerLimit(config()->Concurrency), (run.recs.size() + step - 1) / step);
  run.lastEvent = Clock::now();
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t i = 0; i < workers; ++i) pool.emplace_back([this, &run, force] { worker(run, force); });
  for (auto& t : pool) t.join();

  {
    std::lock_guard lock(run.countMu);
    sum.Updated = run.updated;
    sum.Failed = run.failed;
    sum.NoRelease = run.noRelease;
    sum.News = run.news;
  }
  if (!run.abortMsg.empty()) {
    sum.Aborted = true;
    sum.Message = run.abortMsg;
  } else if (run.ctx->done()) {
    sum.Aborted = true;
    sum.Message = "刷新已取消";
  }
  {
    std::unique_lock lock(mu_);
    progress_.Updated = sum.Updated;
    progress_.Failed = sum.Failed;
  }
  return {};
}

void Manager::worker(Run& run, bool force) {
  const size_t step = run.batched ? github::BatchSize : 1;
  for (;;) {
    if (run.ctx->done()) return;
    const size_t from = run.next.fetch_add(step);
    if (from >= run.recs.size()) return;
    const size_t to = std::min(from + step, run.recs.size());
    if (run.batched && !run.batchOff.load()) {
      checkBatch(run, from, to);
      continue;
    }
    for (size_t i = from; i < to && !run.ctx->done(); ++i) tally(run, *run.recs[i], checkOne(run.ctx, force, *run.recs[i]));
  }
}

void Manager::tally(Run& run, const store::RepoState& rec, const CheckResult& res) {
  // The other workers stop at once rather than meet the spent quota themselves.
  const bool quota = res.err && isRateLimit(*res.err);
  if (quota) run.ctx->cancel();
  std::int64_t updated, failed;
  {
    std::lock_guard lock(run.countMu);
    if (res.updated) ++run.updated;
    if (res.noRelease) ++run.noRelease;
    if (res.err) ++run.failed;
    if (res.fresh) run.news.push_back(rec.FullName);
    updated = run.updated;
    failed = run.failed;
  }
  manager::Progress p;
  {
    std::unique_lock lock(mu_);
    progress_.Done += 1;
    progress_.Current = rec.FullName;
    progress_.Updated = std::max(progress_.Updated, updated);
    progress_.Failed = std::max(progress_.Failed, failed);
    p = progress_;
  }
  bool send = false;
  {
    std::lock_guard lock(run.lastMu);
    auto now = Clock::now();
    if (now - run.lastEvent > ProgressSpacing || p.Done >= p.Total) {
      run.lastEvent = now;
      send = true;
    }
  }
  if (send) reportProgress(p);

  if (quota && run.quotaOnce.first()) {
    run.abortMsg = res.err->text;
    runFailed(*res.err);
    logf_("配额耗尽，中止本轮刷新: {}", res.err->text);
    if (observer_.aborted) observer_.aborted(*res.err);
    run.ctx->cancel();
  }
}

namespace {

// Whether the batched answer shows the repository as the record holds it, so that a REST
// check would change nothing. count: releases asked for.
bool unchanged(const store::RepoState& rec, const github::BatchRepo& b) {
  if (b.state == github::BatchRepo::State::Missing) return rec.Mode() == store::ModeNone;
  std::vector<size_t> published;
  for (size_t i = 0; i < b.Releases.size(); ++i) {
    if (!b.Releases[i].Draft) published.push_back(i);
  }
  if (published.empty()) {
    if (rec.Mode() == store::ModeRelease) return false;
    if (!b.Readme) return rec.Mode() == store::ModeNone;
    return rec.Mode() == store::ModeReadme && b.Readme->SHA == rec.ReadmeSHA;
  }
  if (rec.Mode() != store::ModeRelease || rec.Releases.size() != published.size()) return false;
  for (size_t k = 0; k < published.size(); ++k) {
    const github::Release& r = b.Releases[published[k]];
    const store::ReleaseBrief& kept = rec.Releases[k];
    if (r.TagName != kept.Tag || r.Prerelease != kept.Prerelease || r.Time() != kept.PublishedAt) return false;
  }
  // Files come after the release is published; the record keeps those of the releases either
  // pre-release rule can pick.
  auto isPre = [](const store::ReleaseBrief& x) { return x.Prerelease; };
  for (size_t k : {store::latestIndex(rec.Releases, true, isPre), store::latestIndex(rec.Releases, false, isPre)}) {
    if (b.AssetCounts[published[k]] != static_cast<int>(rec.Releases[k].Assets.size())) return false;
  }
  return true;
}

// A Full answer settles a first sync unless a release has more files than the query lists.
// (Its files carry no digests: they are fetched by tag before one of them is downloaded.)
bool settlesFirstSync(const github::BatchRepo& b) {
  for (size_t i = 0; i < b.Releases.size(); ++i) {
    if (b.AssetCounts[i] != static_cast<int>(b.Releases[i].Assets.size())) return false;
  }
  return true;
}

}  // namespace

void Manager::checkBatch(Run& run, size_t from, size_t to) {
  using Depth = github::BatchAsk::Depth;
  std::vector<github::BatchAsk> asks;
  for (size_t i = from; i < to; ++i) {
    const store::RepoState& rec = *run.recs[i];
    Depth d = rec.CheckedAt.empty() ? Depth::Full : rec.Mode() == store::ModeRelease ? Depth::Check : Depth::CheckHead;
    asks.push_back({rec.FullName, d});
  }
  const int count = recentCount(config()->RecentCount);
  const std::string checkedAt = nowRFC3339();
  auto answer = Client()->Batch(run.ctx, asks, count);
  if (!answer) {
    const Error& err = answer.error();
    if (isRateLimit(err)) {
      // None of them was checked.
      for (size_t i = from; i < to; ++i) tally(run, *run.recs[i], {false, false, false, err});
      return;
    }
    if (run.ctx->done()) return;
    if (run.batchOffOnce.first()) logf_("批量检查失败，本轮改为逐个检查: {}", err.text);
    run.batchOff = true;
  }
  for (size_t i = from; i < to; ++i) {
    if (run.ctx->done()) return;
    const store::RepoState& rec = *run.recs[i];
    const github::BatchRepo* b = answer ? &(*answer)[i - from] : nullptr;
    std::optional<CheckResult> res;
    if (b && b->state != github::BatchRepo::State::Unknown) {
      if (asks[i - from].depth != Depth::Full) {
        if (unchanged(rec, *b)) res = recordUnchanged(rec, checkedAt);
      } else if (b->state == github::BatchRepo::State::Missing) {
        res = recordNothing(rec, checkedAt);
      } else if (settlesFirstSync(*b)) {
        res = recordReleases(rec, checkedAt, b->Releases, "", count, true);
        if (!res) res = b->Readme ? recordReadme(rec, checkedAt, *b->Readme) : recordNothing(rec, checkedAt);
      }
    }
    // Changed, or not answered: asked again through REST, conditionally where an entity tag is kept.
    tally(run, rec, res ? *res : checkOne(run.ctx, false, rec));
  }
}

// ---- the per-repository check ----

Manager::CheckResult Manager::checkOne(const base::Ctx& ctx, bool force, const store::RepoState& rec) {
  const std::string checkedAt = nowRFC3339();
  const int count = recentCount(config()->RecentCount);
  auto rr = Client()->RecentReleases(ctx, rec.FullName, count, force ? std::string() : rec.ETag);
  if (!rr) {
    if (base::is(rr.error(), github::ErrNotFound)) return checkReadme(ctx, checkedAt, rec);
    return checkFailed(ctx, checkedAt, rec, rr.error(), false);
  }

  if (rr->NotModified) {
    if (rec.Mode() == store::ModeRelease) return recordUnchanged(rec, checkedAt);
    return checkReadme(ctx, checkedAt, rec);
  }
  if (auto res = recordReleases(rec, checkedAt, rr->Releases, rr->ETag, count)) return *res;
  return checkReadme(ctx, checkedAt, rec);
}

Manager::CheckResult Manager::recordUnchanged(const store::RepoState& rec, const std::string& checkedAt) {
  st_.Mutate(rec.FullName, [&](store::RepoState& r) {
    r.LastError.clear();
    r.CheckedAt = checkedAt;
  });
  return {};
}

std::optional<Manager::CheckResult> Manager::recordReleases(const store::RepoState& rec, const std::string& checkedAt,
                                                            const std::vector<github::Release>& list,
                                                            const std::string& etag, int count,
                                                            bool fromQuery) {
  std::vector<const github::Release*> published;
  for (const auto& r : list) {
    if (!r.Draft) published.push_back(&r);
  }
  if (published.empty()) return std::nullopt;

  // The store picks the latest release from the list by the current pre-release rule.
  std::vector<store::ReleaseBrief> briefs;
  for (const auto* r : published) {
    if (briefs.size() >= static_cast<size_t>(count)) break;
    store::ReleaseBrief b{r->TagName, r->Name, r->Time(), r->HTMLURL, r->Prerelease, {}};
    b.Assets.reserve(r->Assets.size());
    for (const auto& a : r->Assets) {
      b.Assets.push_back(a);
      b.Assets.back().DigestPending = fromQuery;
    }
    briefs.push_back(std::move(b));
  }
  store::keepCandidateAssets(briefs);

  st_.Mutate(rec.FullName, [&](store::RepoState& r) {
    r.TrackMode = store::ModeRelease;
    r.NoRelease = false;
    r.NoReadme = false;
    r.Releases = std::move(briefs);
    r.ETag = etag;
    clearReadme(r);
    r.LastError.clear();
    r.CheckedAt = checkedAt;
  });
  auto after = st_.Get(rec.FullName);
  bool updated = after && after->HasUpdate;
  bool fresh = updated && (!rec.HasUpdate || after->LatestTag != rec.LatestTag);
  return CheckResult{updated, fresh, false, std::nullopt};
}

Manager::CheckResult Manager::checkFailed(const base::Ctx& ctx, const std::string& checkedAt,
                                          const store::RepoState& rec, const Error& err, bool readme) {
  // A quota answer counts as a failure even when another worker has already cancelled the run
  // for it; it is never recorded.
  if (isRateLimit(err)) return {false, false, false, err};
  if (ctx->done()) return {};
  std::string text = describe(err);
  st_.Mutate(rec.FullName, [&](store::RepoState& r) {
    r.LastError = text;
    r.CheckedAt = checkedAt;
  });
  if (readme) logf_("检查 {} 的 README 失败: {}", rec.FullName, err.text);
  else logf_("检查 {} 失败: {}", rec.FullName, err.text);
  return {false, false, false, err};
}

Manager::CheckResult Manager::checkReadme(const base::Ctx& ctx, const std::string& checkedAt,
                                          const store::RepoState& rec) {
  auto rc = Client()->ReadmeCommit(ctx, rec.FullName);
  if (!rc) {
    const Error& err = rc.error();
    if (base::is(err, github::ErrNotFound)) return recordNothing(rec, checkedAt);
    return checkFailed(ctx, checkedAt, rec, err, true);
  }
  return recordReadme(rec, checkedAt, *rc);
}

Manager::CheckResult Manager::recordNothing(const store::RepoState& rec, const std::string& checkedAt) {
  st_.Mutate(rec.FullName, [&](store::RepoState& r) {
    r.TrackMode = store::ModeNone;
    r.NoRelease = true;
    r.NoReadme = true;
    clearRelease(r);
    clearReadme(r);
    r.LastError.clear();
    r.CheckedAt = checkedAt;
  });
  return {false, false, true, std::nullopt};
}

Manager::CheckResult Manager::recordReadme(const store::RepoState& rec, const std::string& checkedAt,
                                           const github::Commit& c) {
  const std::string at = base::formatRFC3339OrEmpty(c.Date);
  bool updated = false;
  st_.Mutate(rec.FullName, [&](store::RepoState& r) {
    r.TrackMode = store::ModeReadme;
    r.NoRelease = true;
    r.NoReadme = false;
    clearRelease(r);
    r.ReadmeSHA = c.SHA;
    r.ReadmeMessage = c.Message;
    r.ReadmeAuthor = c.Author;
    r.ReadmeAt = at;
    r.ReadmeURL = c.HTMLURL;
    if (r.SeenReadmeSHA.empty()) r.SeenReadmeSHA = c.SHA;
    r.LastError.clear();
    r.CheckedAt = checkedAt;
    updated = r.HasNewUpdate();
  });
  bool fresh = updated && (!rec.HasUpdate || c.SHA != rec.ReadmeSHA);
  return {updated, fresh, false, std::nullopt};
}

}  // namespace starloom::manager
