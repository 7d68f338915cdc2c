// The refresh engine against the fake GitHub on loopback: runs, checks, caches and events.
#include "manager/manager.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_github.h"
#include "support/manager_fixture.h"

namespace starloom::manager {
namespace {

using nlohmann::json;
using testsupport::FakeGitHub;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class ManagerTest : public testsupport::ManagerFixture {};

template <class F>
bool waitFor(F ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ManagerRules, Limits) {
  struct Limit {
    std::int64_t configured;
    int workers, recent;
  };
  for (auto c : std::vector<Limit>{{0, 8, 3}, {-1, 8, 3}, {1, 1, 1}, {5, 5, 5}, {6, 6, 3}, {16, 16, 3}, {40, 8, 3}}) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(workerLimit(c.configured), c.workers);
    EXPECT_EQ(recentCount(c.configured), c.recent);
  }
}

TEST_F(ManagerTest, FirstRunSetsTheBaselineAndTheNextShowsNewWork) {
  gh.star("acme/rel");
  gh.setReleases("acme/rel", {release("acme/rel", rel("v1.0"))});
  gh.star("acme/doc");
  gh.setReleases("acme/doc", {});
  gh.setReadmeCommits("acme/doc", {commit("acme/doc", "sha1")});
  gh.star("acme/empty");
  gh.setReleases("acme/empty", {});
  gh.setEmptyRepository("acme/empty");
  Manager& m = make();
  EXPECT_EQ(m.Progress().Phase, "");

  ASSERT_TRUE(m.Refresh(false));
  auto relRec = store->Get("acme/rel");
  ASSERT_TRUE(relRec);
  EXPECT_EQ(relRec->TrackMode, "release");
  EXPECT_EQ(relRec->LatestTag, "v1.0");
  EXPECT_EQ(relRec->SeenTag, "v1.0");
  EXPECT_FALSE(relRec->HasUpdate);
  EXPECT_FALSE(relRec->ETag.empty());
  ASSERT_EQ(relRec->Assets.size(), 2u);
  EXPECT_THAT(relRec->Assets[0].URL, HasSubstr("/downloads/acme/rel/v1.0/"));
  auto doc = store->Get("acme/doc");
  EXPECT_EQ(doc->TrackMode, "readme");
  EXPECT_EQ(doc->ReadmeSHA, "sha1");
  EXPECT_EQ(doc->SeenReadmeSHA, "sha1");
  EXPECT_EQ(doc->ReadmeMessage, "Update README.md");
  EXPECT_TRUE(doc->NoRelease);
  EXPECT_FALSE(doc->NoReadme);
  EXPECT_EQ(doc->ETag, "");
  auto empty = store->Get("acme/empty");
  EXPECT_EQ(empty->TrackMode, "none");
  EXPECT_TRUE(empty->NoRelease);
  EXPECT_TRUE(empty->NoReadme);
  EXPECT_EQ(empty->LastError, "");

  Summary s = lastSummary();
  EXPECT_EQ(s.Total, 3);
  EXPECT_EQ(s.Updated, 0);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.NoRelease, 1);
  EXPECT_FALSE(s.Aborted);
  EXPECT_EQ(s.Message, "刷新完成");
  EXPECT_EQ(m.User(), "starloom-tester");
  EXPECT_EQ(m.Progress().Phase, "idle");
  EXPECT_EQ(m.Progress().Done, 3);
  EXPECT_NE(m.LastRefresh(), base::SysTime{});
  EXPECT_FALSE(m.Refreshing());

  // Event order of a run: start, list page, synced, checking, per-repository progress, end.
  auto types = events.types();
  ASSERT_GE(types.size(), 6u);
  EXPECT_EQ(types[0], "progress");
  EXPECT_EQ((*events.all()[0].Data)["phase"], "starred");
  EXPECT_EQ(types.back(), "refresh-done");
  auto progress = events.ofType("progress");
  EXPECT_EQ((*progress.back().Data)["done"], 3);
  EXPECT_EQ((*progress.back().Data)["total"], 3);
  EXPECT_EQ(events.ofType("state-changed").size(), 1u);
  for (auto& e : events.ofType("state-changed")) EXPECT_FALSE(e.Data.has_value());
  auto done = *events.ofType("refresh-done").back().Data;
  EXPECT_EQ(done["user"], "starloom-tester");
  EXPECT_GT(done["rate"]["limit"].get<int>(), 0);

  // New work upstream: a release and a README commit.
  gh.pushRelease("acme/rel", release("acme/rel", rel("v2.0", "2024-05-01T00:00:00Z")));
  gh.setReadmeCommits("acme/doc", {commit("acme/doc", "sha2"), commit("acme/doc", "sha1")});
  events.clear();
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_EQ(lastSummary().Updated, 2);
  relRec = store->Get("acme/rel");
  EXPECT_EQ(relRec->LatestTag, "v2.0");
  EXPECT_EQ(relRec->SeenTag, "v1.0");
  EXPECT_TRUE(relRec->HasUpdate);
  ASSERT_EQ(relRec->Releases.size(), 2u);
  EXPECT_EQ(relRec->Releases[0].Tag, "v2.0");
  EXPECT_TRUE(store->Get("acme/doc")->HasUpdate);
  EXPECT_EQ(store->Snapshot()[0].FullName, "acme/rel");  // updates first, newest first

  // Unchanged upstream (304) keeps the update but does not count it again.
  events.clear();
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_EQ(lastSummary().Updated, 1);  // the README is fetched in full every time
  EXPECT_TRUE(store->Get("acme/rel")->HasUpdate);

  events.clear();
  EXPECT_TRUE(m.MarkSeen("ACME/REL"));
  EXPECT_FALSE(store->Get("acme/rel")->HasUpdate);
  EXPECT_EQ(store->Get("acme/rel")->SeenTag, "v2.0");
  EXPECT_EQ(events.types(), std::vector<std::string>{"state-changed"});
  EXPECT_TRUE(m.MarkSeen("acme/empty")) << "mode none is still found";
  EXPECT_FALSE(m.MarkSeen("nobody/else"));
  EXPECT_EQ(events.types().size(), 2u);

  // A release for the README-tracked repository moves it back, comparing with nothing seen.
  gh.setReleases("acme/doc", {release("acme/doc", rel("v0.1"))});
  ASSERT_TRUE(m.Refresh(false));
  doc = store->Get("acme/doc");
  EXPECT_EQ(doc->TrackMode, "release");
  EXPECT_EQ(doc->SeenTag, "v0.1");
  EXPECT_EQ(doc->SeenReadmeSHA, "sha1") << "kept while in another mode";
  EXPECT_FALSE(doc->HasUpdate);
  EXPECT_EQ(doc->ReadmeSHA, "");
}

TEST_F(ManagerTest, UnchangedReleaseListsCostNoQuota) {
  gh.populate(30);
  Manager& m = make();
  ASSERT_TRUE(m.Refresh(false));
  for (const auto& r : store->Snapshot()) EXPECT_EQ(r.LastError, "") << r.FullName << ": every list fetched once";
  auto used = gh.quotaUsed();
  gh.clearLog();
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_EQ(gh.quotaUsed() - used, 1) << "only the starred page";
  auto rels = gh.requests("/repos/");
  ASSERT_EQ(rels.size(), 30u);
  for (auto& r : rels) {
    EXPECT_FALSE(r.header("if-none-match").empty()) << r.target;
    EXPECT_EQ(r.status, 304);
  }
  EXPECT_EQ(lastSummary().Updated, 0);

  // Forced: full lists, no entity tag sent.
  gh.clearLog();
  used = gh.quotaUsed();
  ASSERT_TRUE(m.Refresh(true));
  EXPECT_EQ(gh.quotaUsed() - used, 31);
  for (auto& r : gh.requests("/repos/")) EXPECT_EQ(r.header("if-none-match"), "") << r.target;
}

TEST_F(ManagerTest, CheckOutcomes) {
  struct Case {
    const char* name;
    std::int64_t recent;
    std::function<void(const std::string&)> upstream;
    std::function<void(const store::RepoState&)> check;
    std::string perPage = "3";
  };
  auto def = [&](std::string tag, bool pre = false, bool draft = false, std::string published = "2024-01-01T00:00:00Z") {
    auto s = rel(std::move(tag), published);
    s.prerelease = pre;
    s.draft = draft;
    return s;
  };
  auto fiveReleases = [&](const std::string& r) {
    std::vector<json> list;
    for (int i = 5; i > 0; --i) list.push_back(release(r, def(fmt::format("v{}", i))));
    gh.setReleases(r, list);
  };
  std::vector<Case> cases = {
      {"newest is a pre-release", 3,
       [&](const std::string& r) {
         gh.setReleases(r, {release(r, def("2.0-rc", true)), release(r, def("1.9"))});
       },
       [](const store::RepoState& s) {
         EXPECT_EQ(s.LatestTag, "1.9");
         EXPECT_FALSE(s.Prerelease);
         ASSERT_EQ(s.Releases.size(), 2u);
         EXPECT_EQ(s.Releases[0].Tag, "2.0-rc");
         EXPECT_TRUE(s.Releases[0].Prerelease);
       }},
      {"only pre-releases", 3,
       [&](const std::string& r) {
         gh.setReleases(r, {release(r, def("3.0-b2", true)), release(r, def("3.0-b1", true))});
       },
       [](const store::RepoState& s) {
         EXPECT_EQ(s.LatestTag, "3.0-b2");
         EXPECT_TRUE(s.Prerelease);
       }},
      {"drafts only: the README decides", 3,
       [&](const std::string& r) {
         gh.setReleases(r, {release(r, def("4.0", false, true))});
         gh.setReadmeCommits(r, {commit(r, "abc", "")});
       },
       [](const store::RepoState& s) {
         EXPECT_EQ(s.TrackMode, "readme");
         EXPECT_EQ(s.ReadmeSHA, "abc");
         EXPECT_TRUE(s.Releases.empty());
       }},
      {"no publication time: creation time", 3,
       [&](const std::string& r) {
         auto s = def("5.0", false, false, "");
         s.createdAt = "2023-07-08T09:10:11Z";
         gh.setReleases(r, {release(r, s)});
       },
       [](const store::RepoState& s) {
         EXPECT_EQ(s.PublishedAt, "2023-07-08T09:10:11Z");
         EXPECT_EQ(s.Releases[0].PublishedAt, "2023-07-08T09:10:11Z");
       }},
      {"recent count 0 asks for and keeps 3", 0,
       fiveReleases,
       [](const store::RepoState& s) { EXPECT_EQ(s.Releases.size(), 3u); }},
      {"recent count 9 asks for and keeps 3", 9,
       fiveReleases,
       [](const store::RepoState& s) { EXPECT_EQ(s.Releases.size(), 3u); }},
      {"recent count 2", 2,
       fiveReleases,
       [](const store::RepoState& s) { EXPECT_EQ(s.Releases.size(), 2u); }, "2"},
      {"releases not found, README not found", 3,
       [&](const std::string& r) {
         gh.inject(FakeGitHub::fault("/repos/" + r + "/releases", 404, R"({"message":"Not Found"})", -1));
         gh.setReadmeCommits(r, {});
       },
       [](const store::RepoState& s) {
         EXPECT_EQ(s.TrackMode, "none");
         EXPECT_EQ(s.LastError, "");
         EXPECT_TRUE(s.NoRelease && s.NoReadme);
       }},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string repo = "case/r" + std::to_string(n++);
    gh.clearFaults();
    gh.clearLog();
    for (auto& r : store->Snapshot()) gh.unstar(r.FullName);
    gh.star(repo);
    c.upstream(repo);
    Manager& m = make(cfg(8, c.recent));
    ASSERT_TRUE(m.Refresh(false));
    auto rec = store->Get(repo);
    ASSERT_TRUE(rec);
    c.check(*rec);
    auto reqs = gh.requests("/repos/" + repo + "/releases");
    ASSERT_FALSE(reqs.empty());
    EXPECT_THAT(reqs[0].target, HasSubstr("per_page=" + c.perPage));
  }
}

// What a run names as news (for the page's notification): only what turned new in that run,
// never a muted repository, and a pre-release once the setting lets it count.
TEST_F(ManagerTest, NewsNamesWhatTurnedNewInTheRun) {
  gh.star("acme/a");
  gh.setReleases("acme/a", {release("acme/a", rel("v1"))});
  gh.star("acme/b");
  gh.setReleases("acme/b", {release("acme/b", rel("v1"))});
  gh.star("acme/doc");
  gh.setReleases("acme/doc", {});
  gh.setReadmeCommits("acme/doc", {commit("acme/doc", "sha1")});
  Manager& m = make();
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_TRUE(lastSummary().News.empty()) << "the first sight is the baseline";

  gh.pushRelease("acme/a", release("acme/a", rel("v2", "2024-05-01T00:00:00Z")));
  gh.setReadmeCommits("acme/doc", {commit("acme/doc", "sha2")});
  ASSERT_TRUE(m.Refresh(false));
  auto news = lastSummary().News;
  std::sort(news.begin(), news.end());
  EXPECT_EQ(news, (std::vector<std::string>{"acme/a", "acme/doc"}));

  // Still unseen, but not new again.
  ASSERT_TRUE(m.Refresh(true));
  EXPECT_EQ(lastSummary().Updated, 2);
  EXPECT_TRUE(lastSummary().News.empty());

  // A muted repository is checked but never news.
  ASSERT_TRUE(m.SetMuted("acme/b", true));
  gh.pushRelease("acme/b", release("acme/b", rel("v2", "2024-05-01T00:00:00Z")));
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_EQ(store->Get("acme/b")->LatestTag, "v2");
  EXPECT_FALSE(store->Get("acme/b")->HasUpdate);
  EXPECT_TRUE(lastSummary().News.empty());
  EXPECT_FALSE(m.SetMuted("acme/none", true));

  // A pre-release counts only once the setting lets it, and then without a refresh.
  ASSERT_TRUE(m.MarkSeen("acme/a"));
  auto pre = rel("v3-beta", "2024-06-01T00:00:00Z");
  pre.prerelease = true;
  gh.pushRelease("acme/a", release("acme/a", pre));
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_EQ(store->Get("acme/a")->LatestTag, "v2");
  EXPECT_TRUE(lastSummary().News.empty());
  config::Config on = *settings->Current();
  on.IncludePrereleases = true;
  ASSERT_TRUE(settings->Update([&](config::Config& c) -> base::Result<void> {
    c = on;
    return {};
  }));
  events.clear();
  m.ApplyPrereleaseRule();
  EXPECT_EQ(events.types(), std::vector<std::string>{"state-changed"});
  auto a = store->Get("acme/a");
  EXPECT_EQ(a->LatestTag, "v3-beta");
  EXPECT_TRUE(a->Prerelease);
  ASSERT_FALSE(a->Assets.empty());
  EXPECT_THAT(a->Assets[0].URL, HasSubstr("/v3-beta/"));
  EXPECT_TRUE(a->HasUpdate);
}

TEST_F(ManagerTest, FailuresKeepTheTrackedDataAndTheNextSuccessClearsThem) {
  gh.star("a/b");
  gh.setReleases("a/b", {release("a/b", rel("1.2"))});
  Manager& m = make();
  ASSERT_TRUE(m.Refresh(false));
  auto before = *store->Get("a/b");

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string lastError;
  };
  std::vector<Case> cases = {
      {"rejected token", 401, R"({"message":"Bad credentials"})", "Token 无效或已过期（401）"},
      {"server error", 502, "upstream broke", "GitHub 返回状态 502: upstream broke"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    events.clear();
    gh.inject(FakeGitHub::fault("/repos/a/b/releases", c.status, c.body));
    ASSERT_TRUE(m.Refresh(false));
    auto rec = *store->Get("a/b");
    EXPECT_EQ(rec.LastError, c.lastError);
    EXPECT_EQ(rec.LatestTag, before.LatestTag);
    EXPECT_EQ(rec.ETag, before.ETag);
    EXPECT_EQ(rec.Assets, before.Assets);
    EXPECT_NE(rec.CheckedAt, "");
    EXPECT_EQ(lastSummary().Failed, 1);
    bool logged = false;
    for (auto& l : logLines()) logged |= l.starts_with("检查 a/b 失败: ");
    EXPECT_TRUE(logged);

    // The next check answers 304 and clears the error.
    ASSERT_TRUE(m.Refresh(false));
    EXPECT_EQ(store->Get("a/b")->LastError, "");
    EXPECT_EQ(store->Get("a/b")->LatestTag, "1.2");
  }
}

TEST_F(ManagerTest, StarredListFailureAbortsAndKeepsTheStore) {
  gh.populate(3);
  Manager& m = make();
  ASSERT_TRUE(m.Refresh(false));
  events.clear();
  gh.inject(FakeGitHub::fault("/user/starred", 500, "nope"));
  auto r = m.Refresh(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(store->size(), 3u);
  auto errs = events.ofType("error");
  ASSERT_EQ(errs.size(), 1u);
  const std::string words = "GitHub 暂时出现故障（500），请稍后再试";
  EXPECT_EQ((*errs[0].Data)["message"], words);
  const std::string detail = (*errs[0].Data)["detail"];
  EXPECT_NE(detail.find("GitHub 返回状态 500: nope"), std::string::npos) << detail;
  Summary s = lastSummary();
  EXPECT_TRUE(s.Aborted);
  EXPECT_EQ(s.Message, words);
  EXPECT_EQ(s.Total, 0);
  // The failure stays with the run until the next one starts, so a page loaded later sees it.
  manager::Progress p = m.Progress();
  EXPECT_EQ(p.Phase, "idle");
  EXPECT_EQ(p.Failure, words);
  EXPECT_EQ(p.FailureDetail, detail);
  EXPECT_FALSE(m.Refreshing());

  gh.clearFaults();
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_EQ(m.Progress().Failure, "");
}

TEST_F(ManagerTest, RefusedRuns) {
  config::Config c = cfg();
  c.Token = "";
  Manager& none = make(c);
  auto r = none.Refresh(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "请先在设置中填写 GitHub Token");
  EXPECT_TRUE(events.all().empty());

  gh.populate(4);
  gh.setLatency(100ms);
  Manager& m = make();
  std::thread first([&] { EXPECT_TRUE(m.Refresh(false)); });
  while (!m.Refreshing()) std::this_thread::sleep_for(1ms);
  auto second = m.Refresh(false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "正在刷新中，请稍候");
  first.join();
  EXPECT_EQ(lastSummary().Message, "刷新完成");
  EXPECT_EQ(events.ofType("refresh-done").size(), 1u);
  m.Cancel();  // idle: nothing happens
  EXPECT_FALSE(m.Refreshing());
}

// Start claims the run before it returns: of many callers at once exactly one starts a run,
// the others hear that one is under way, and that run is the only one that ends.
TEST_F(ManagerTest, StartClaimsTheRunOnce) {
  config::Config none = cfg();
  none.Token = "";
  auto refused = make(none).Start(false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), ErrNoToken));

  gh.populate(4);
  // Long enough that a loaded machine cannot end the run before the last caller asks.
  gh.setLatency(400ms);
  Manager& m = make();
  std::atomic<int> started{0}, busy{0};
  std::latch together(6);
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      together.arrive_and_wait();
      auto r = m.Start(false);
      if (r) ++started;
      else if (base::is(r.error(), ErrBusy) && r.error().text == "正在刷新中，请稍候") ++busy;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(busy.load(), 5);
  EXPECT_TRUE(m.Refreshing()) << "the claim holds as soon as Start returns";
  ASSERT_TRUE(waitFor([&] { return events.ofType("refresh-done").size() == 1; }, 10s));
  EXPECT_EQ(lastSummary().Message, "刷新完成");

  // The next Start follows once the first has ended.
  ASSERT_TRUE(waitFor([&] { return !m.Refreshing(); }, 10s));
  ASSERT_TRUE(m.Start(true));
  ASSERT_TRUE(waitFor([&] { return events.ofType("refresh-done").size() == 2; }, 10s));
}

// The page reloads its list on every "state-changed": a run sends one per change of the list,
// never the same news twice in a row, and a read mark sends one more.
TEST_F(ManagerTest, OneStateChangedPerChange) {
  gh.populate(5);
  Manager& m = make();
  ASSERT_TRUE(m.Refresh(false));
  auto types = events.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "state-changed"), 1);
  for (size_t i = 1; i < types.size(); ++i) {
    EXPECT_FALSE(types[i] == "state-changed" && types[i - 1] == "state-changed") << i;
  }
  EXPECT_EQ(types.back(), "refresh-done");

  events.clear();
  ASSERT_TRUE(m.MarkSeen(store->Snapshot().front().FullName));
  EXPECT_EQ(events.types(), std::vector<std::string>{"state-changed"});
  EXPECT_FALSE(m.MarkSeen("no/such"));
  EXPECT_EQ(events.types().size(), 1u);
}

TEST_F(ManagerTest, EmptyStarredListEmptiesTheStoreOnceConfirmed) {
  store->SyncStarred({{"old/one", "", "", 0, "", false, false}});
  Manager& m = make();
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_EQ(store->size(), 1u) << "the first empty list may be the service's fault";
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_EQ(store->size(), 0u);
  Summary s = lastSummary();
  EXPECT_EQ(s.Total, 0);
  EXPECT_EQ(s.Message, "刷新完成");
  EXPECT_FALSE(s.Aborted);
}

TEST_F(ManagerTest, OwnedRepositoriesFollowTheLogin) {
  gh.star("Starloom-Tester/mine");
  gh.star("someone/else");
  Manager& m = make();
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_TRUE(store->Get("starloom-tester/mine")->Owned);
  EXPECT_FALSE(store->Get("someone/else")->Owned);
}

TEST_F(ManagerTest, WorkerLimitBoundsChecksInFlight) {
  gh.populate(24);
  gh.setLatency(100ms);
  for (std::int64_t configured : {40, 3, 1}) {
    SCOPED_TRACE(configured);
    int limit = workerLimit(configured);
    Manager& m = make(cfg(configured));
    gh.setGate(limit);
    gh.resetMaxInFlight();
    ASSERT_TRUE(m.Refresh(true));
    // The fake lets release lists through only in groups of `limit`, so the workers' requests
    // overlap however slowly they start: it sees exactly `limit` at once (one more worker
    // would show as one more waiting), and the run cannot be shorter than 24 / limit rounds.
    EXPECT_EQ(gh.maxInFlight(), limit);
    int ms = (*events.ofType("refresh-done").back().Data)["summary"]["durationMs"];
    EXPECT_GE(ms, (24 / limit) * 100);
  }
}

TEST_F(ManagerTest, CancelMidRunStopsAndSaves) {
  gh.populate(40);
  gh.setLatency(40ms);
  Manager& m = make(cfg(2));
  std::thread run([&] { EXPECT_TRUE(m.Refresh(false)); });
  while (m.Progress().Done < 4) std::this_thread::sleep_for(2ms);
  m.Cancel();
  run.join();
  Summary s = lastSummary();
  EXPECT_TRUE(s.Aborted);
  EXPECT_EQ(s.Message, "刷新已取消");
  EXPECT_EQ(s.Total, 40);
  auto p = m.Progress();
  EXPECT_LT(p.Done, p.Total);
  EXPECT_EQ(p.Phase, "idle");
  EXPECT_EQ(s.Failed, 0) << "cancelled checks are not failures";

  // Saved: the file holds every record, and the checked ones carry their results.
  auto again = store::Store::Open(tmp.path() / "state.json", {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->size(), 40u);
  int checked = 0;
  for (auto& r : (*again)->Snapshot()) checked += !r.CheckedAt.empty();
  EXPECT_GE(checked, 4);
  EXPECT_LT(checked, 40);
}

TEST_F(ManagerTest, QuotaRunningOutAbortsOnce) {
  gh.populate(20);
  gh.setLatency(80ms);
  // Enough for the starred page and the login; the four checks in flight all meet the limit,
  // and the first of them to come back aborts the run.
  gh.setQuota(5000, 2, 0);
  Manager& m = make(cfg(4));
  ASSERT_TRUE(m.Refresh(false));
  auto errs = events.ofType("error");
  ASSERT_EQ(errs.size(), 1u);
  std::string msg = (*errs[0].Data)["message"];
  EXPECT_THAT(msg, StartsWith("GitHub API 配额已耗尽（0/5000）"));
  Summary s = lastSummary();
  EXPECT_TRUE(s.Aborted);
  EXPECT_EQ(s.Message, msg);
  // Checks whose reply arrived before the abort count as failed; the rest were abandoned.
  EXPECT_GE(s.Failed, 1);
  EXPECT_LE(s.Failed, 4);
  EXPECT_LT(m.Progress().Done, 20);
  int aborts = 0;
  for (auto& l : logLines()) aborts += l.starts_with("配额耗尽，中止本轮刷新: ");
  EXPECT_EQ(aborts, 1);
  for (auto& r : store->Snapshot()) EXPECT_EQ(r.LastError, "") << "quota failures are not recorded";

  // Until the reset (unknown here: a minute) nothing more is sent; the next run ends at once.
  expectQuotaStillSpent(m, msg);
}

TEST_F(ManagerTest, ProgressEventsAreSpacedAndTheLastAlwaysSent) {
  gh.populate(60);
  Manager& m = make(cfg(16));
  ASSERT_TRUE(m.Refresh(false));
  auto progress = events.ofType("progress");
  // Start, one list page, checking phase, then per-repository events.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_LT(progress.size(), 3u + 60u) << "per-repository events are thinned";
  EXPECT_EQ((*progress.back().Data)["done"], 60);
  EXPECT_EQ((*progress.back().Data)["phase"], "checking");
}

TEST_F(ManagerTest, DetailCacheAndReadme) {
  gh.star("a/rel");
  gh.setReleases("a/rel", {release("a/rel", rel("2.0")), release("a/rel", [&] {
                             auto s = rel("1.0-draft");
                             s.draft = true;
                             return s;
                           }())});
  gh.star("a/doc");
  gh.setReleases("a/doc", {[&] {
                   auto s = rel("0.1");
                   s.draft = true;
                   return release("a/doc", s);
                 }()});
  gh.setReadmeCommits("a/doc", {commit("a/doc", "c1")});
  gh.setReadme("a/doc", "# Doc\n");
  gh.star("a/none");
  gh.setReleases("a/none", {});
  gh.setReadmeCommits("a/none", {});
  gh.setReadme("a/none", std::nullopt);
  Manager& m = make();
  ASSERT_TRUE(m.Refresh(false));
  auto ctx = base::Context::background();
  gh.clearLog();

  auto d = m.Detail(ctx, "a/rel");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->Mode, "release");
  ASSERT_EQ(d->Releases->size(), 1u) << "drafts dropped";
  EXPECT_FALSE(d->Readme);
  // Same repository, other spelling: served from the cache.
  ASSERT_TRUE(m.Detail(ctx, "  A/REL "));
  EXPECT_EQ(gh.requests("/repos/a/rel/releases").size(), 1u);

  auto doc = m.Detail(ctx, "a/doc");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Mode, "readme");
  ASSERT_TRUE(doc->Readme);
  EXPECT_EQ(doc->Readme->SHA, "c1");
  auto none = m.Detail(ctx, "a/none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Mode, "none");

  auto text = m.Readme(ctx, "a/doc");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text, "# Doc");
  auto missing = m.Readme(ctx, "a/none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Text, "");
  ASSERT_TRUE(m.Readme(ctx, "A/None"));
  EXPECT_EQ(gh.requests("/repos/a/none/readme").size(), 1u) << "a missing README is cached too";

  struct Bad {
    const char* name;
    std::string repo;
    std::string err;
  };
  for (auto& b : std::vector<Bad>{{"blank", "  ", "仓库名为空"}, {"unknown", "x/y", "仓库不存在: x/y"}}) {
    SCOPED_TRACE(b.name);
    auto r = m.Detail(ctx, b.repo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, b.err);
  }
  EXPECT_EQ(m.Readme(ctx, "").error().text, "仓库名为空");

  // A refresh empties both caches.
  ASSERT_TRUE(m.Refresh(false));
  gh.clearLog();
  ASSERT_TRUE(m.Detail(ctx, "a/rel"));
  ASSERT_TRUE(m.Readme(ctx, "a/none"));
  EXPECT_EQ(gh.requests("/repos/a/rel/releases").size(), 1u);
  EXPECT_EQ(gh.requests("/repos/a/none/readme").size(), 1u);
}

TEST_F(ManagerTest, DetailErrorsAreNotCached) {
  gh.star("a/b");
  gh.setReleases("a/b", {release("a/b", rel("1.0"))});
  Manager& m = make();
  ASSERT_TRUE(m.Refresh(false));
  auto ctx = base::Context::background();

  gh.inject(FakeGitHub::fault("/repos/a/b/releases", 500, "boom"));
  gh.inject(FakeGitHub::fault("/repos/a/b/commits", 500, "boom"));
  auto d = m.Detail(ctx, "a/b");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "GitHub 返回状态 500: boom");
  auto again = m.Detail(ctx, "a/b");
  ASSERT_TRUE(again) << "retried, not cached";
  EXPECT_EQ(again->Mode, "release");

  // A release error followed by a README commit: mode readme, cached.
  m.Refresh(false);
  gh.inject(FakeGitHub::fault("/repos/a/b/releases", 500, "boom"));
  gh.setReadmeCommits("a/b", {commit("a/b", "r1")});
  auto mixed = m.Detail(ctx, "a/b");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->Mode, "readme");

  gh.inject(FakeGitHub::fault("/repos/a/b/readme", 500, "nope"));
  ASSERT_FALSE(m.Readme(ctx, "a/b"));
  ASSERT_TRUE(m.Readme(ctx, "a/b")) << "retried after the failure";
}

TEST_F(ManagerTest, FullCacheIsEmptiedBeforeTheNextEntry) {
  gh.populate(Manager::CacheCap + 1);
  Manager& m = make(cfg(16));
  ASSERT_TRUE(m.Refresh(false));
  auto ctx = base::Context::background();
  for (size_t i = 0; i <= Manager::CacheCap; ++i) ASSERT_TRUE(m.Detail(ctx, fmt::format("owner{}/repo{}", i, i)));
  gh.clearLog();
  // The 201st entry emptied the cache: only it is still there.
  ASSERT_TRUE(m.Detail(ctx, fmt::format("owner{}/repo{}", Manager::CacheCap, Manager::CacheCap)));
  EXPECT_TRUE(gh.requests("/repos/").empty());
  ASSERT_TRUE(m.Detail(ctx, "owner0/repo0"));
  ASSERT_TRUE(m.Detail(ctx, "owner1/repo1"));
  EXPECT_EQ(gh.requests("/repos/").size(), 2u);
}

}  // namespace
}  // namespace starloom::manager
