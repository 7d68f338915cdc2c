// The application layer's rules reached without HTTP: what the list shows and when a change
// reply is cheaper than the whole list, read marks and their undo, which file a download click
// means, and the token test's refusals before any request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/downloader.h"
#include "service/connection.h"
#include "service/downloads.h"
#include "service/repos.h"
#include "store/store.h"
#include "support/settings.h"
#include "support/tempdir.h"

namespace starloom::service {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(tmp.path() / "state.json", {});
    ASSERT_TRUE(st) << st.error().text;
    store = std::move(*st);
  }

  // n repositories o/r0.., the first `owned` of them the user's own.
  void starred(int n, int owned) {
    std::vector<store::RepoMeta> metas;
    for (int i = 0; i < n; ++i) metas.push_back({.FullName = "o/r" + std::to_string(i), .Owned = i < owned});
    store->SyncStarred(metas);
  }
  void news(const std::string& repo) {
    ASSERT_TRUE(store->Mutate(repo, [](store::RepoState& r) {
      r.LatestTag = "v2";
      r.SeenTag = "v1";
      r.IgnoredTag = "v0";
    }));
  }
  void hideOwned(bool on) {
    config::Config c = *settings->Current();
    c.HideOwned = on;
    testsupport::replaceSettings(*settings, c);
  }

  starloom::testing::TempDir tmp;
  std::unique_ptr<store::Store> store;
  std::shared_ptr<config::Settings> settings = testsupport::downloadSettings((tmp.path() / "dl").string());
};

TEST_F(ServiceTest, ViewHidesOwnedRepositoriesAndCountsWhatIsShown) {
  starred(6, 2);
  news("o/r0");  // owned: hidden with its news
  news("o/r3");
  ASSERT_TRUE(store->Mutate("o/r4", [](store::RepoState& r) { r.LastError = "x"; }));
  Repos repos(*store, nullptr, *settings);

  struct Case {
    bool hide;
    std::int64_t all, update, hidden;
  };
  for (const Case& c : {Case{false, 6, 2, 0}, Case{true, 4, 1, 2}}) {
    SCOPED_TRACE(c.hide);
    hideOwned(c.hide);
    auto v = repos.View(std::nullopt);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->delta);
    EXPECT_EQ(static_cast<std::int64_t>(v->visible.size()), c.all);
    EXPECT_EQ(v->counts.all, c.all);
    EXPECT_EQ(v->counts.update, c.update);
    EXPECT_EQ(v->counts.error, 1);
    EXPECT_EQ(v->owned, 2);
    EXPECT_EQ(v->hidden, c.hidden);
    EXPECT_EQ(v->hideOwned, c.hide);
    EXPECT_EQ(v->version, store->Version());
    for (const auto& r : v->visible) EXPECT_FALSE(c.hide && r->Owned) << r->FullName;
  }
}

TEST_F(ServiceTest, ViewSendsChangesOnlyWhileThatIsCheaper) {
  starred(10, 1);
  Repos repos(*store, nullptr, *settings);
  hideOwned(true);  // 9 shown

  // Changed rows after the held version: up to half the shown list (+1) travels as changes.
  struct Case {
    int changes;
    bool delta;
  };
  for (const Case& c : {Case{0, true}, Case{5, true}, Case{6, false}}) {
    SCOPED_TRACE(c.changes);
    const std::uint64_t held = store->Version();
    for (int i = 1; i <= c.changes; ++i) news("o/r" + std::to_string(i));
    auto v = repos.View(held);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->delta, c.delta);
    EXPECT_EQ(v->since, held);
    if (c.delta) {
      ASSERT_EQ(v->changed.size(), v->visible.size());
      EXPECT_EQ(std::count(v->changed.begin(), v->changed.end(), true), c.changes);
    }
  }

  // An owned row that changed while hidden is named as removed, so that a page drops it.
  const std::uint64_t held = store->Version();
  news("o/r0");
  auto v = repos.View(held);
  ASSERT_TRUE(v && v->delta);
  EXPECT_EQ(v->removed, std::vector<std::string>{"o/r0"});
  EXPECT_EQ(std::count(v->changed.begin(), v->changed.end(), true), 0);
}

TEST_F(ServiceTest, MarkAllReadIsUndoneByItsMarks) {
  starred(4, 0);
  news("o/r1");
  news("o/r2");
  Repos repos(*store, nullptr, *settings);
  const auto before = store->Snapshot();

  std::vector<SeenMarks> marks = repos.MarkAllRead();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].seenTag, "v1");
  EXPECT_EQ(marks[0].ignoredTag, "v0");
  EXPECT_FALSE(store->Get("o/r1")->HasUpdate);
  EXPECT_TRUE(repos.MarkAllRead().empty()) << "nothing left with news";

  marks.push_back({.repo = "gone/repo", .seenTag = "v1"});  // no longer starred: skipped
  EXPECT_EQ(repos.Unread(marks), 2);
  EXPECT_EQ(store->Snapshot(), before);

  EXPECT_FALSE(repos.MarkRead("o/r1")) << "without the refresh engine nothing is marked";
  EXPECT_FALSE(repos.ForgetChoice("gone/repo"));
}

// Which file a click means, for every answer that comes before a download starts.
TEST_F(ServiceTest, DownloadOrdersThatStartNothing) {
  store->SyncStarred({{.FullName = "o/Mixed"}, {.FullName = "o/Empty"}, {.FullName = "o/Pending"}});
  auto files = [&](const std::string& repo, std::vector<model::ReleaseFile> assets) {
    ASSERT_TRUE(store->Mutate(repo, [&](store::RepoState& r) {
      r.LatestTag = "v1";
      r.Assets = assets;
    }));
  };
  const std::string base = "https://github.com/o/r/releases/download/v1/";
  files("o/Mixed", {{"tool_1.0_amd64.deb", 3, base + "a.deb"},
                    {"tool-1.0.x86_64.rpm", 1, base + "a.rpm"},
                    {"tool-1.0-linux-arm64.tar.gz", 1, base + "a.tgz"}});
  files("o/Pending", {{.Name = "tool.exe", .Size = 1, .URL = base + "t.exe", .DigestPending = true}});

  download::Options o;
  o.settings = settings;
  download::Downloader d(std::move(o));
  Downloads dl(d, store.get(), nullptr, "windows-x64");

  struct Case {
    const char* name;
    DownloadOrder order;
    StartCode want;
  };
  const Case cases[] = {
      {"link off the service's hosts", {.url = "https://example.com/a.zip"}, StartCode::LinkRefused},
      {"plain http", {.url = "http://github.com/a.zip"}, StartCode::LinkRefused},
      {"unknown repository", {.repo = "o/none"}, StartCode::UnknownRepo},
      {"release without files", {.repo = "o/Empty"}, StartCode::NoAsset},
      {"no file of that name", {.repo = "o/Mixed", .asset = "nope.zip"}, StartCode::UnknownAsset},
      {"not a platform", {.repo = "o/Mixed", .platform = "amiga"}, StartCode::UnknownPlatform},
      {"no file for the platform", {.repo = "o/Mixed", .platform = "macos-arm64"}, StartCode::NoPlatform},
      {"no file for this machine", {.repo = "o/Mixed"}, StartCode::NeedChoice},
      {"digests needed, nobody to ask", {.repo = "o/Pending"}, StartCode::NoDigests},
      {"link to a listed file, digests needed", {.repo = "o/Pending", .url = base + "t.exe"}, StartCode::NoDigests},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartResult r = dl.Start(c.order);
    EXPECT_EQ(r.code, c.want);
    if (c.want != StartCode::NeedChoice) continue;
    EXPECT_EQ(r.repo, "o/Mixed");
    EXPECT_EQ(r.choices.size(), 3u);
    EXPECT_FALSE(r.remembered);
  }
  EXPECT_TRUE(d.List().empty());
}

TEST_F(ServiceTest, TokenTestRefusesBeforeAnyRequest) {
  config::Config c = *settings->Current();
  EXPECT_EQ(TestToken(*settings, c, std::chrono::seconds(1)).code, TokenTestCode::NoToken);
  c.Token = "ghp_x";
  c.ProxyMode = config::ProxyCustom;
  c.ProxyURL = "ftp://nowhere";
  TokenTest t = TestToken(*settings, c, std::chrono::seconds(1));
  EXPECT_EQ(t.code, TokenTestCode::BadProxy);
  EXPECT_FALSE(t.error.text.empty());
}

}  // namespace
}  // namespace starloom::service
