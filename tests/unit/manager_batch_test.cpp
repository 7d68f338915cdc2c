// Runs that check their repositories in batched GraphQL queries, against the fake GitHub: they
// must leave every record exactly as one REST check per repository would, ask REST only about
// what changed, and meet the GraphQL API's refusals the way the REST ones are met.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "manager/manager.h"
#include "support/fake_github.h"
#include "support/manager_fixture.h"
#include "support/settings.h"

namespace starloom::manager {
namespace {

using testsupport::FakeGitHub;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class ManagerBatch : public testsupport::ManagerFixture {
 protected:
  // Batched from the first repository on.
  Manager& batched(std::int64_t recent = 3) { return make(cfg(8, recent), Manager::RequestTimeout, 1); }

  // The repositories the run asked REST about, one by one.
  std::set<std::string> askedOneByOne() {
    std::set<std::string> out;
    for (auto& r : gh.requests("/repos/")) {
      auto segs = base::split(r.path, '/');  // "", repos, owner, name, ...
      out.insert(segs[2] + "/" + segs[3]);
    }
    return out;
  }
};

// Whether every file a record holds has had its digest asked for (or none has).
bool allPending(const store::RepoState& r, bool pending) {
  for (const auto& a : r.Assets) {
    if (a.DigestPending != pending) return false;
  }
  for (const auto& b : r.Releases) {
    for (const auto& a : b.Assets) {
      if (a.DigestPending != pending) return false;
    }
  }
  return true;
}

// What a check leaves in a record, less what only REST brings (entity tags, digests) and the
// check time.
store::RepoState comparable(store::RepoState r) {
  r.ETag.clear();
  r.CheckedAt.clear();
  auto restless = [](model::ReleaseFile& a) {
    a.Digest.clear();
    a.DigestPending = false;
  };
  for (auto& a : r.Assets) restless(a);
  for (auto& b : r.Releases) {
    for (auto& a : b.Assets) restless(a);
  }
  return r;
}

std::string dump(const store::RepoState& r) {
  nlohmann::ordered_json j;
  to_json(j, r);
  return j.dump();
}

TEST_F(ManagerBatch, RecordsMatchWhatOneRESTCheckPerRepositoryLeaves) {
  auto pre = [&](std::string tag, std::string published) {
    auto d = rel(std::move(tag), std::move(published));
    d.prerelease = true;
    return d;
  };
  auto draft = [&](std::string tag) {
    auto d = rel(std::move(tag));
    d.draft = true;
    d.publishedAt = "";
    return d;
  };
  gh.star("a/stable");
  gh.setReleases("a/stable", {release("a/stable", pre("v2.0-rc", "2024-04-01T00:00:00Z")),
                              release("a/stable", rel("v1.0"))});
  gh.star("a/pre");
  gh.setReleases("a/pre", {release("a/pre", pre("v0.2-beta", "2024-02-01T00:00:00Z")),
                           release("a/pre", pre("v0.1-beta", "2024-01-01T00:00:00Z"))});
  gh.star("a/draft");
  gh.setReleases("a/draft", {release("a/draft", draft("v3")), release("a/draft", rel("v2"))});
  gh.star("a/onlydraft");
  gh.setReleases("a/onlydraft", {release("a/onlydraft", draft("v1"))});
  gh.setReadmeCommits("a/onlydraft", {commit("a/onlydraft", "d1")});
  gh.star("a/doc");
  gh.setReadmeCommits("a/doc", {commit("a/doc", "c1")});
  gh.star("a/empty");
  gh.setEmptyRepository("a/empty");
  gh.star("a/nothing");  // neither releases nor README commits
  for (int i = 0; i < 4; ++i) gh.star(fmt::format("b/r{}", i));
  for (int i = 0; i < 4; ++i) gh.setReleases(fmt::format("b/r{}", i), {release(fmt::format("b/r{}", i), rel("1.0"))});
  {
    // More files than a query lists (two and 101).
    auto many = rel("2.0");
    for (int i = 0; i < 101; ++i) many.assets.push_back({fmt::format("part-{}.bin", i), 10});
    gh.star("b/many");
    gh.setReleases("b/many", {release("b/many", many)});
  }

  // The same list checked one repository at a time, into a store of its own.
  testing::TempDir restDir;
  auto restStore = std::move(*store::Store::Open(restDir.path() / "state.json", {}));
  Manager rest(testsupport::memorySettings(cfg()), *restStore, {}, {}, Manager::RequestTimeout, 1000);
  Manager& m = batched();

  auto same = [&](const char* stage) {
    SCOPED_TRACE(stage);
    auto want = restStore->Snapshot();
    ASSERT_EQ(store->size(), want.size());
    for (const auto& w : want) {
      auto got = store->Get(w.FullName);
      ASSERT_TRUE(got) << w.FullName;
      EXPECT_EQ(comparable(*got), comparable(w)) << "batched: " << dump(*got) << "\nREST:    " << dump(w);
    }
  };

  ASSERT_TRUE(rest.Refresh(false));
  gh.clearLog();
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_FALSE(gh.requests("/graphql").empty());
  // Only a release whose file list the query cuts short goes to REST. The query brings no
  // digests: its files say so, and are asked for by tag when one is downloaded.
  EXPECT_EQ(askedOneByOne(), std::set<std::string>{"b/many"});
  same("first sync");
  EXPECT_TRUE(allPending(*store->Get("a/stable"), true));
  EXPECT_TRUE(allPending(*store->Get("b/r0"), true));
  EXPECT_TRUE(allPending(*store->Get("b/many"), false));
  EXPECT_EQ(store->Get("b/many")->Assets.size(), 103u);

  // Nothing changed: nothing but the starred list and the batched query.
  ASSERT_TRUE(rest.Refresh(false));
  gh.clearLog();
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_THAT(askedOneByOne(), ::testing::IsEmpty());
  EXPECT_EQ(gh.requests().size(), gh.requests("/graphql").size() + gh.requests("/user/starred").size());
  same("nothing changed");

  // Every kind of change the stored state can miss.
  gh.pushRelease("a/stable", release("a/stable", rel("v2.1", "2024-06-01T00:00:00Z")));
  gh.setReadmeCommits("a/doc", {commit("a/doc", "c2"), commit("a/doc", "c1")});
  gh.pushRelease("a/pre", release("a/pre", rel("v0.3", "2024-03-01T00:00:00Z")));  // the first stable one
  gh.setEmptyRepository("a/empty", false);
  gh.setReadmeCommits("a/empty", {commit("a/empty", "e1")});
  gh.setReleases("a/onlydraft", {release("a/onlydraft", rel("v1"))});  // the draft is published
  {
    auto more = rel("1.0");
    more.assets.push_back({"tool-1.0-darwin-arm64.tar.gz", 3000});  // a file uploaded later
    gh.setReleases("b/r1", {release("b/r1", more)});
  }
  {
    auto flipped = rel("1.0");
    flipped.prerelease = true;
    gh.setReleases("b/r2", {release("b/r2", flipped)});
  }
  const std::set<std::string> changed = {"a/stable", "a/doc", "a/pre", "a/empty", "a/onlydraft", "b/r1", "b/r2"};
  ASSERT_TRUE(rest.Refresh(false));
  gh.clearLog();
  events.clear();
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_EQ(askedOneByOne(), changed);
  same("after changes");
  EXPECT_TRUE(store->Get("a/stable")->HasUpdate);
  EXPECT_TRUE(store->Get("a/doc")->HasUpdate);
  EXPECT_EQ(lastSummary().Failed, 0);
  EXPECT_TRUE(allPending(*store->Get("b/r1"), false)) << "a changed repository's files come from REST";
  EXPECT_TRUE(allPending(*store->Get("b/r3"), true)) << "an unchanged one keeps what it had";
}

// A file listed by a query has its release asked for by tag before it is downloaded: the
// digests and current addresses are recorded, once; a tag that is gone is said so.
TEST_F(ManagerBatch, DownloadableFilesAskTheReleaseByTagOnce) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  gh.star("d/tool");
  nlohmann::json r = release("d/tool", rel("v2"));
  r["assets"][0]["digest"] = digest;
  r["assets"][1]["digest"] = nullptr;  // the publisher gave none
  gh.setReleases("d/tool", {r});
  gh.star("d/gone");
  gh.setReleases("d/gone", {release("d/gone", rel("v1"))});
  gh.star("d/rest");
  gh.setReleases("d/rest", {release("d/rest", rel("v1"))});
  Manager& m = batched();
  ASSERT_TRUE(m.Refresh(false));
  ASSERT_TRUE(allPending(*store->Get("d/tool"), true));
  // Files recorded through REST are ready as they are.
  store->Mutate("d/rest", [](store::RepoState& s) {
    for (auto& b : s.Releases) {
      for (auto& a : b.Assets) a.DigestPending = false;
    }
    for (auto& a : s.Assets) a.DigestPending = false;
  });
  const auto ctx = base::Context::background();

  gh.clearLog();
  auto got = m.DownloadableFiles(ctx, "D/Tool");
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->Assets.size(), 2u);
  EXPECT_EQ(got->Assets[0].Digest, digest);
  EXPECT_EQ(got->Assets[1].Digest, "");
  EXPECT_TRUE(allPending(*got, false));
  EXPECT_EQ(got->Assets[0].URL, r["assets"][0]["browser_download_url"]);
  EXPECT_EQ(store->Get("d/tool")->Assets, got->Assets);
  EXPECT_EQ(store->Get("d/tool")->Releases[0].Assets, got->Assets);
  EXPECT_TRUE(m.DownloadableFiles(ctx, "d/tool"));
  EXPECT_TRUE(m.DownloadableFiles(ctx, "d/rest"));
  EXPECT_EQ(gh.requests().size(), 1u) << "asked once, then recorded";
  EXPECT_EQ(gh.requests()[0].path, "/repos/d/tool/releases/tags/v2");

  gh.setReleases("d/gone", {release("d/gone", rel("v1.1"))});
  auto gone = m.DownloadableFiles(ctx, "d/gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::is(gone.error(), ErrReleaseGone));
  EXPECT_EQ(gone.error().text, "GitHub 上已没有版本 v1（可能已删除或改名），请刷新后再下载");
  EXPECT_TRUE(allPending(*store->Get("d/gone"), true)) << "nothing recorded";

  gh.inject(FakeGitHub::fault("/repos/d/gone/releases/tags/*", 502, "Bad Gateway"));
  auto failed = m.DownloadableFiles(ctx, "d/gone");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(base::is(failed.error(), ErrReleaseGone));
  EXPECT_THAT(failed.error().text, StartsWith("获取文件的校验值失败: "));
}

TEST_F(ManagerBatch, SpentGraphQLQuotaEndsTheRunOnceAndNothingMoreIsSent) {
  gh.populate(12);
  gh.setGraphqlQuota(5000, 0);
  Manager& m = batched();
  ASSERT_TRUE(m.Refresh(false));
  auto errs = events.ofType("error");
  ASSERT_EQ(errs.size(), 1u);
  const std::string msg = (*errs[0].Data)["message"];
  EXPECT_THAT(msg, StartsWith("GitHub API 配额已耗尽（0/5000）"));
  Summary s = lastSummary();
  EXPECT_TRUE(s.Aborted);
  EXPECT_EQ(s.Message, msg);
  EXPECT_EQ(logged("配额耗尽，中止本轮刷新: "), 1);
  EXPECT_EQ(gh.requests("/graphql").size(), 1u);
  EXPECT_TRUE(gh.requests("/repos/").empty()) << "no fall-back to REST past a spent quota";
  EXPECT_EQ(m.Rate().Limit, 5000) << "the recorded quota stays REST's";

  // Until the reset nothing more goes out; the next run ends at once with the same words.
  expectQuotaStillSpent(m, msg);
}

TEST_F(ManagerBatch, RefusedOrBrokenQueries) {
  struct Case {
    const char* name;
    std::vector<FakeGitHub::Fault> faults;
    bool slowDown;     // the run waited as told and asked the same query again
    bool oneByOne;     // the run went on with REST, one repository at a time
  };
  std::vector<Case> cases = {
      {"secondary limit, 403 with retry-after", {FakeGitHub::secondaryLimit("/graphql", 403, 1)}, true, false},
      {"secondary limit, 429 with retry-after", {FakeGitHub::secondaryLimit("/graphql", 429, 1)}, true, false},
      {"server error", {FakeGitHub::fault("/graphql", 502, "Bad Gateway")}, false, true},
      {"no GraphQL endpoint", {FakeGitHub::fault("/graphql", 404, R"({"message":"Not Found"})", -1)}, false, true},
      {"answer without data",
       {FakeGitHub::fault("/graphql", 200, R"({"errors":[{"message":"Something went wrong while executing your query."}]})")},
       false, true},
      {"answer cut short", {FakeGitHub::fault("/graphql", 200, R"({"data":{"r0":)")}, false, true},
  };
  for (int i = 0; i < 6; ++i) gh.star(fmt::format("c/r{}", i));
  Manager& m = batched();
  ASSERT_TRUE(m.Refresh(false));  // the first sync
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gh.clearFaults();
    for (auto& f : c.faults) gh.inject(f);
    gh.clearLog();
    events.clear();
    {
      std::lock_guard lock(logMu);
      logs.clear();
    }
    ASSERT_TRUE(m.Refresh(false));
    Summary s = lastSummary();
    EXPECT_FALSE(s.Aborted) << s.Message;
    EXPECT_EQ(s.Failed, 0);
    EXPECT_EQ(m.Progress().Done, 6);
    EXPECT_EQ(!events.ofType("slow-down").empty(), c.slowDown);
    EXPECT_EQ(gh.requests("/graphql").size(), c.slowDown ? 2u : 1u);
    EXPECT_EQ(askedOneByOne().size(), c.oneByOne ? 6u : 0u);
    EXPECT_EQ(logged("批量检查失败，本轮改为逐个检查: "), c.oneByOne ? 1 : 0);
    for (auto& r : store->Snapshot()) EXPECT_EQ(r.LastError, "") << r.FullName;
    EXPECT_TRUE(gh.requestsInsideWait().empty());
  }
}

}  // namespace
}  // namespace starloom::manager
