#include "store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/tempdir.h"

namespace starloom::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir / "cfg" / "state.json"; }

  std::unique_ptr<Store> open() {
    auto st = Store::Open(path, base::LogFn([this](std::string_view m) {
      std::lock_guard lock(logMu);
      logs.emplace_back(m);
    }));
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text);
    return st ? std::move(*st) : nullptr;
  }
  void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu);
    return logs;
  }

  starloom::testing::TempDir tmpDir;
  const fs::path& dir = tmpDir.path();
  fs::path path;
  std::mutex logMu;
  std::vector<std::string> logs;
};

RepoMeta meta(std::string name, std::int64_t stars = 0) {
  RepoMeta m;
  m.FullName = std::move(name);
  m.Stars = stars;
  m.HTMLURL = "https://github.com/" + m.FullName;
  return m;
}

TEST(RepoStateRules, ModeUpdateAndTime) {
  struct Case {
    const char* name;
    RepoState r;
    std::string_view mode;
    bool update;
    std::string updateAt;
  };
  auto rel = [](std::string mode, std::string latest, std::string seen, std::string ignored) {
    RepoState r;
    r.TrackMode = std::move(mode);
    r.LatestTag = std::move(latest);
    r.SeenTag = std::move(seen);
    r.IgnoredTag = std::move(ignored);
    r.PublishedAt = "2024-01-02T03:04:05Z";
    r.ReadmeSHA = "aaa";
    r.SeenReadmeSHA = "bbb";
    r.ReadmeAt = "2023-01-01T00:00:00Z";
    return r;
  };
  auto readme = [](std::string sha, std::string seen) {
    RepoState r;
    r.TrackMode = "readme";
    r.ReadmeSHA = std::move(sha);
    r.SeenReadmeSHA = std::move(seen);
    r.ReadmeAt = "2023-05-05T00:00:00Z";
    r.LatestTag = "2.0";
    r.SeenTag = "1.0";
    r.PublishedAt = "2024-01-01T00:00:00Z";
    return r;
  };
  std::vector<Case> cases = {
      {"release newer than seen", rel("release", "2.0", "1.0", ""), "release", true, "2024-01-02T03:04:05Z"},
      {"release ignored tag", rel("release", "2.0", "1.0", "2.0"), "release", false, "2024-01-02T03:04:05Z"},
      {"release ignored other tag", rel("release", "2.0", "1.0", "1.5"), "release", true, "2024-01-02T03:04:05Z"},
      {"release empty seen", rel("release", "2.0", "", ""), "release", false, "2024-01-02T03:04:05Z"},
      {"release empty latest", rel("release", "", "1.0", ""), "release", false, "2024-01-02T03:04:05Z"},
      {"release seen equals latest", rel("release", "2.0", "2.0", ""), "release", false, "2024-01-02T03:04:05Z"},
      {"empty mode is release", rel("", "2.0", "1.0", ""), "release", true, "2024-01-02T03:04:05Z"},
      {"unknown mode is release", rel("weekly", "2.0", "1.0", ""), "release", true, "2024-01-02T03:04:05Z"},
      {"capitalised mode is release", rel("README", "2.0", "1.0", ""), "release", true, "2024-01-02T03:04:05Z"},
      {"none never updates", rel("none", "2.0", "1.0", ""), "none", false, ""},
      {"readme differs", readme("new", "old"), "readme", true, "2023-05-05T00:00:00Z"},
      {"readme same", readme("same", "same"), "readme", false, "2023-05-05T00:00:00Z"},
      {"readme empty seen", readme("new", ""), "readme", false, "2023-05-05T00:00:00Z"},
      {"readme empty sha", readme("", "old"), "readme", false, "2023-05-05T00:00:00Z"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.Mode(), c.mode);
    EXPECT_EQ(c.r.HasNewUpdate(), c.update);
    EXPECT_EQ(c.r.UpdateAt(), c.updateAt);
  }
  // The rule never rewrites the stored value.
  RepoState odd = rel("weekly", "", "", "");
  (void)odd.Mode();
  EXPECT_EQ(odd.TrackMode, "weekly");
}

TEST(RepoStateJSON, EveryKeyInOrderAndHasUpdateRecomputed) {
  RepoState r;
  r.FullName = "o/\"quoted\"\n名";
  r.LatestTag = "2";
  r.SeenTag = "1";
  r.HasUpdate = false;  // stale on purpose
  r.Assets = {{"a.zip", 5, "u", "application/zip"}, {"b.zip", 6, "v", "application/zip", "", true}};
  std::string text = "{";
  appendJSONFields(text, r);
  text += "}";
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {
      "fullName",  "description",   "htmlUrl",      "stars",     "language",      "archived",
      "owned",     "starredAt",     "latestTag",    "latestName", "releaseUrl",   "publishedAt", "prerelease",
      "assets",    "trackMode",     "releases",     "readmeSha", "readmeMessage", "readmeAuthor",
      "readmeAt",  "readmeUrl",     "seenReadmeSha", "noReadme", "etag",          "seenTag",
      "noRelease", "lastError",     "checkedAt",    "hasUpdate", "ignoredTag",    "muted",
      "rememberedAsset"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["fullName"], r.FullName);
  EXPECT_EQ(j["hasUpdate"], true);
  EXPECT_EQ(j["assets"][0]["contentType"], "application/zip");
  EXPECT_EQ(j["assets"][1]["digestPending"], true);
  EXPECT_EQ(j["releases"], nlohmann::ordered_json::array());
  EXPECT_EQ(j.get<nlohmann::json>().get<RepoState>().Assets, r.Assets);
}

TEST(RepoStateRules, MutedAndSeenNewerReleases) {
  auto brief = [](std::string tag, bool pre) { return ReleaseBrief{tag, "", "", "", pre, {}}; };
  struct Case {
    const char* name;
    std::string latest, seen;
    bool muted;
    std::vector<ReleaseBrief> releases;
    bool want;
  };
  std::vector<Case> cases = {
      {"new release", "2", "1", false, {brief("2", false), brief("1", false)}, true},
      {"muted", "2", "1", true, {brief("2", false), brief("1", false)}, false},
      {"a newer pre-release was seen", "1.9", "2.0-rc", false, {brief("2.0-rc", true), brief("1.9", false)}, false},
      {"an older release was seen", "2.0-rc", "1.9", false, {brief("2.0-rc", true), brief("1.9", false)}, true},
      {"the seen release left the list", "1.9", "2.0-rc", false, {brief("1.9", false)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepoState r;
    r.TrackMode = ModeRelease;
    r.LatestTag = c.latest;
    r.SeenTag = c.seen;
    r.Muted = c.muted;
    r.Releases = c.releases;
    EXPECT_EQ(r.HasNewUpdate(), c.want);
  }
  RepoState doc;
  doc.TrackMode = ModeReadme;
  doc.ReadmeSHA = "b";
  doc.SeenReadmeSHA = "a";
  EXPECT_TRUE(doc.HasNewUpdate());
  doc.Muted = true;
  EXPECT_FALSE(doc.HasNewUpdate());
}

TEST_F(StoreTest, PrereleaseRuleReDerivesFromTheStoredList) {
  auto st = open();
  st->SyncStarred({meta("o/beta")});
  auto files = [](std::string name) { return std::vector<model::ReleaseFile>{{name, 10, "https://example/" + name, ""}}; };
  std::vector<ReleaseBrief> list = {{"2.0-rc", "RC", "2024-03-01T00:00:00Z", "https://example/rc", true, files("rc.zip")},
                                    {"1.9", "Stable", "2024-02-01T00:00:00Z", "https://example/19", false, files("19.zip")},
                                    {"1.8", "Old", "2024-01-01T00:00:00Z", "https://example/18", false, files("18.zip")}};
  keepCandidateAssets(list);
  EXPECT_TRUE(list[2].Assets.empty()) << "no rule picks the third";
  ASSERT_TRUE(st->Mutate("o/beta", [&](RepoState& r) { r.Releases = list; }));

  auto r = st->Get("o/beta");
  EXPECT_EQ(r->LatestTag, "1.9");
  EXPECT_EQ(r->LatestName, "Stable");
  EXPECT_EQ(r->ReleaseURL, "https://example/19");
  EXPECT_FALSE(r->Prerelease);
  EXPECT_EQ(r->Assets, files("19.zip"));
  EXPECT_EQ(r->SeenTag, "1.9") << "the first latest release is the baseline";
  EXPECT_FALSE(r->HasUpdate);

  EXPECT_TRUE(st->SetIncludePrereleases(true));
  r = st->Get("o/beta");
  EXPECT_EQ(r->LatestTag, "2.0-rc");
  EXPECT_EQ(r->PublishedAt, "2024-03-01T00:00:00Z");
  EXPECT_TRUE(r->Prerelease);
  EXPECT_EQ(r->Assets, files("rc.zip"));
  EXPECT_TRUE(r->HasUpdate) << "an unseen pre-release is news now";
  EXPECT_FALSE(st->SetIncludePrereleases(true)) << "no change, nothing to do";

  ASSERT_TRUE(st->MarkSeen("o/beta"));
  EXPECT_TRUE(st->SetIncludePrereleases(false));
  r = st->Get("o/beta");
  EXPECT_EQ(r->LatestTag, "1.9");
  EXPECT_EQ(r->Assets, files("19.zip"));
  EXPECT_FALSE(r->HasUpdate) << "the seen pre-release is newer than the stable release";

  // A list saved before files were kept per release still offers the latest one's files.
  st->SyncStarred({meta("o/beta"), meta("o/legacy")});
  ASSERT_TRUE(st->Mutate("o/legacy", [&](RepoState& x) {
    x.LatestTag = "1.0";
    x.Assets = files("legacy.zip");
    x.Releases = {{"1.1-b", "", "", "", true, {}}, {"1.0", "", "", "", false, {}}};
  }));
  EXPECT_EQ(st->Get("o/legacy")->Assets, files("legacy.zip"));
  EXPECT_TRUE(st->SetIncludePrereleases(true));
  EXPECT_EQ(st->Get("o/legacy")->LatestTag, "1.1-b");
  EXPECT_TRUE(st->Get("o/legacy")->Assets.empty()) << "unknown until the next refresh";
}

TEST_F(StoreTest, MutedKeptAcrossSyncAndRestart) {
  auto st = open();
  st->SyncStarred({meta("o/a"), meta("o/b")});
  ASSERT_TRUE(st->Mutate("o/a", [](RepoState& r) {
    r.Releases = {{"2", "", "", "", false, {}}};
    r.SeenTag = "1";
  }));
  EXPECT_TRUE(st->Get("o/a")->HasUpdate);
  ASSERT_TRUE(st->SetMuted("O/A", true));
  EXPECT_FALSE(st->Get("o/a")->HasUpdate);
  EXPECT_FALSE(st->SetMuted("o/missing", true));

  st->SyncStarred({meta("o/a", 50), meta("o/b")});
  EXPECT_TRUE(st->Get("o/a")->Muted);
  ASSERT_TRUE(st->Flush());
  st.reset();
  auto again = open();
  EXPECT_TRUE(again->Get("o/a")->Muted);
  EXPECT_FALSE(again->Get("o/a")->HasUpdate);
  ASSERT_TRUE(again->SetMuted("o/a", false));
  EXPECT_TRUE(again->Get("o/a")->HasUpdate) << "unmuting shows the current state at once";
}

TEST_F(StoreTest, StarTimesKeptAcrossListsWithoutThemAndRestart) {
  // A state file from before star times were kept: its records load without one.
  writeFile(path, R"({"updatedAt":"2024-01-01T00:00:00Z","repos":[{"fullName":"o/old","trackMode":"release","muted":true}]})");
  auto st = open();
  ASSERT_TRUE(st->Get("o/old"));
  EXPECT_EQ(st->Get("o/old")->StarredAt, "");
  EXPECT_TRUE(st->Get("o/old")->Muted);

  auto timed = [](std::string name, std::string at) {
    RepoMeta m = meta(std::move(name));
    m.StarredAt = std::move(at);
    return m;
  };
  st->SyncStarred({timed("o/old", "2024-03-01T00:00:00Z"), timed("o/new", "2024-05-01T10:00:00Z")});
  EXPECT_EQ(st->Get("o/old")->StarredAt, "2024-03-01T00:00:00Z");
  EXPECT_TRUE(st->Get("o/old")->Muted) << "the marks stay";

  // A list that does not tell the times keeps the known ones, and the record its identity.
  const auto before = st->Version();
  st->SyncStarred({meta("o/old"), meta("o/new")});
  EXPECT_EQ(st->Get("o/new")->StarredAt, "2024-05-01T10:00:00Z");
  EXPECT_EQ(st->List(before).changed, std::vector<bool>(2, false));
  // Starred again later: the new time.
  st->SyncStarred({timed("o/old", "2024-03-01T00:00:00Z"), timed("o/new", "2024-06-02T00:00:00Z")});
  EXPECT_EQ(st->Get("o/new")->StarredAt, "2024-06-02T00:00:00Z");

  ASSERT_TRUE(st->Flush());
  st.reset();
  auto again = open();
  EXPECT_EQ(again->Get("o/old")->StarredAt, "2024-03-01T00:00:00Z");
  EXPECT_EQ(again->Get("o/new")->StarredAt, "2024-06-02T00:00:00Z");
}

TEST_F(StoreTest, SnapshotOrder) {
  auto st = open();
  // Given in scrambled order; expected order is the order of `want`.
  st->SyncStarred({meta("few/none-b", 1), meta("many/old", 500), meta("beta/y", 3), meta("fresh/yesterday", 2),
                   meta("upd/old-and-small", 0), meta("Alpha/x", 3), meta("bad/time", 900), meta("same/time-more", 9),
                   meta("same/time-less", 1)});
  auto set = [&](const char* name, std::function<void(RepoState&)> fn) { ASSERT_TRUE(st->Mutate(name, fn)); };
  set("upd/old-and-small", [](RepoState& r) {
    r.LatestTag = "2";
    r.SeenTag = "1";
    r.PublishedAt = "2001-01-01T00:00:00Z";
  });
  set("many/old", [](RepoState& r) { r.PublishedAt = "2020-01-01T00:00:00Z"; });
  set("fresh/yesterday", [](RepoState& r) { r.PublishedAt = "2024-06-01T00:00:00Z"; });
  // A time written with an offset still compares as a time.
  set("same/time-more", [](RepoState& r) {
    r.TrackMode = "readme";
    r.ReadmeAt = "2022-01-01T08:00:00+08:00";
  });
  set("same/time-less", [](RepoState& r) { r.PublishedAt = "2022-01-01T00:00:00Z"; });
  set("few/none-b", [](RepoState& r) {
    r.TrackMode = "none";
    r.PublishedAt = "2030-01-01T00:00:00Z";  // ignored in mode none
  });
  set("bad/time", [](RepoState& r) { r.PublishedAt = "yesterday"; });

  std::vector<std::string> want = {"upd/old-and-small", "fresh/yesterday", "same/time-more", "same/time-less",
                                   "many/old",          "bad/time",        "Alpha/x",        "beta/y",
                                   "few/none-b"};
  std::vector<std::string> got;
  for (auto& r : st->Snapshot()) got.push_back(r.FullName);
  EXPECT_EQ(got, want);

  auto snap = st->Snapshot();
  EXPECT_TRUE(snap[0].HasUpdate);
  for (size_t i = 1; i < snap.size(); ++i) EXPECT_FALSE(snap[i].HasUpdate) << snap[i].FullName;
}

TEST_F(StoreTest, CopiesAreIndependentAndLookupFoldsCase) {
  auto st = open();
  st->SyncStarred({meta("owner/Name", 5)});
  auto got = st->Get("OWNER/name");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->FullName, "owner/Name");
  EXPECT_EQ(got->TrackMode, "release");
  EXPECT_FALSE(st->Get(" owner/Name"));
  EXPECT_FALSE(st->Mutate("owner/Name ", [](RepoState&) {}));

  got->Stars = 99;
  got->Assets.push_back({"x", 1, "u", "t"});
  auto snap = st->Snapshot();
  EXPECT_EQ(st->Get("owner/name")->Stars, 5);
  EXPECT_TRUE(st->Get("owner/name")->Assets.empty());

  ASSERT_TRUE(st->Mutate("owner/name", [](RepoState& r) { r.Stars = 7; }));
  EXPECT_EQ(snap[0].Stars, 5);  // taken before the change
  EXPECT_EQ(st->Snapshot()[0].Stars, 7);
}

TEST_F(StoreTest, SyncStarredKeepsTrackingAndDropsUnlisted) {
  auto st = open();
  st->SyncStarred({meta("a/one", 1), meta("b/two", 2)});
  ASSERT_TRUE(st->Mutate("a/one", [](RepoState& r) {
    r.LatestTag = "v2";
    r.SeenTag = "v1";
    r.ETag = "W/\"x\"";
    r.TrackMode = "readme";
    r.ReadmeSHA = "s1";
    r.SeenReadmeSHA = "s0";
  }));
  ASSERT_TRUE(st->Mutate("b/two", [](RepoState& r) { r.SeenTag = "gone"; }));

  RepoMeta renamed = meta("A/One", 10);
  renamed.Description = "desc";
  renamed.Language = "C++";
  renamed.Archived = true;
  renamed.Owned = true;
  st->SyncStarred({renamed, meta("c/three", 3)});

  auto a = st->Get("a/one");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->FullName, "a/one");  // as first written
  EXPECT_EQ(a->Stars, 10);
  EXPECT_EQ(a->Description, "desc");
  EXPECT_EQ(a->Language, "C++");
  EXPECT_TRUE(a->Archived);
  EXPECT_TRUE(a->Owned);
  EXPECT_EQ(a->ETag, "W/\"x\"");
  EXPECT_EQ(a->SeenTag, "v1");
  EXPECT_TRUE(a->HasUpdate);  // readme s1 vs s0
  EXPECT_FALSE(st->Get("b/two"));
  EXPECT_EQ(st->Get("c/three")->TrackMode, "release");

  // Starred again later: its marks come back.
  st->SyncStarred({meta("b/two", 2), meta("c/three", 3)});
  EXPECT_EQ(st->Get("b/two")->SeenTag, "gone");
  EXPECT_EQ(st->size(), 2u);

  // An empty list is believed the second time in a row.
  st->SyncStarred({});
  EXPECT_EQ(st->size(), 2u);
  st->SyncStarred({});
  EXPECT_EQ(st->size(), 0u);
  ASSERT_TRUE(st->Flush());
  EXPECT_THAT(readFile(path), HasSubstr("\"repos\":[]"));
}

TEST_F(StoreTest, ShrunkenListsWaitForConfirmation) {
  std::vector<RepoMeta> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(meta("o/r" + std::to_string(i), i));
  auto first = [&](size_t n) { return std::vector<RepoMeta>(ten.begin(), ten.begin() + static_cast<std::ptrdiff_t>(n)); };
  struct Case {
    const char* name;
    std::vector<std::vector<RepoMeta>> lists;  // synced one after the other, after all ten
    std::vector<size_t> sizes;                  // the store's size after each
  } cases[] = {
      {"empty, then back", {{}, ten}, {10, 10}},
      {"empty twice", {{}, {}}, {10, 0}},
      {"to four, then confirmed", {first(4), first(4)}, {10, 4}},
      {"to four, then to five", {first(4), first(5)}, {10, 5}},
      {"by half is believed at once", {first(5)}, {5}},
      {"one unstarred is believed at once", {first(9)}, {9}},
      {"empty, back, empty again", {{}, ten, {}}, {10, 10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path.parent_path());
    auto st = open();
    st->SyncStarred(ten);
    for (auto& m : ten) ASSERT_TRUE(st->SetMuted(m.FullName, true));
    for (size_t i = 0; i < c.lists.size(); ++i) {
      SyncOutcome out = st->SyncStarred(c.lists[i]);
      EXPECT_EQ(st->size(), c.sizes[i]) << "after list " << i;
      EXPECT_EQ(out.heldBack, c.sizes[i] - c.lists[i].size()) << "after list " << i;
    }
    // Whatever was dropped comes back with its mark when starred again.
    st->SyncStarred(ten);
    for (auto& m : ten) EXPECT_TRUE(st->Get(m.FullName)->Muted) << m.FullName;
  }
}

TEST_F(StoreTest, UnstarredRecordsKeepTheirMarksAcrossRestarts) {
  {
    auto st = open();
    st->SyncStarred({meta("a/one"), meta("b/two"), meta("c/three")});
    ASSERT_TRUE(st->Mutate("b/two", [](RepoState& r) {
      r.SeenTag = "v1";
      r.LatestTag = "v2";
      r.Muted = true;
      r.RememberedAsset = "tool-{v}.zip";
    }));
    SyncOutcome out = st->SyncStarred({meta("a/one"), meta("c/three")});
    EXPECT_EQ(out.unstarred, 1u);
    EXPECT_FALSE(st->Get("b/two"));
    EXPECT_EQ(st->Snapshot().size(), 2u) << "not shown while unstarred";
    ASSERT_TRUE(st->Flush());
  }
  // A file written before unstarred records were kept still loads; new keys are additive.
  EXPECT_THAT(readFile(path), HasSubstr("\"unstarred\":[{\"at\":"));
  auto st = open();
  EXPECT_EQ(st->size(), 2u);
  SyncOutcome out = st->SyncStarred({meta("a/one"), meta("B/Two", 9), meta("c/three")});
  EXPECT_EQ(out.restored, 1u);
  auto b = st->Get("b/two");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->FullName, "b/two");
  EXPECT_EQ(b->Stars, 9);
  EXPECT_TRUE(b->Muted);
  EXPECT_EQ(b->SeenTag, "v1");
  EXPECT_EQ(b->RememberedAsset, "tool-{v}.zip");

  // Kept only for a while: an old entry in the file is gone on the next sync.
  writeFile(path, R"({"version":1,"repos":[{"fullName":"a/one"}],"unstarred":[{"at":"2020-01-01T00:00:00Z","repo":{"fullName":"old/gone","muted":true}},{"at":"not a time","repo":{"fullName":"bad/time"}},{"repo":7}]})");
  st = open();
  EXPECT_EQ(st->size(), 1u);
  st->SyncStarred({meta("a/one"), meta("old/gone")});
  EXPECT_FALSE(st->Get("old/gone")->Muted) << "past the keeping time it starts afresh";
  EXPECT_TRUE(logLines().empty()) << "an unreadable kept record is no damage";
}

// What List tells about the changes after a version: every kind of change counts, the
// records it names are exactly those replaced, added or removed, and a version it cannot
// answer for gives the whole list.
TEST_F(StoreTest, ListTellsWhatChangedSinceAVersion) {
  auto st = open();
  EXPECT_EQ(st->Version(), 0u);
  st->SyncStarred({meta("a/one", 1), meta("b/two", 2), meta("c/three", 3)});
  const std::uint64_t v1 = st->Version();
  EXPECT_GT(v1, 0u);

  auto names = [](const Listing& l) {
    std::vector<std::string> out;
    for (size_t i = 0; i < l.repos.size(); ++i)
      if (l.changed[i]) out.push_back(l.repos[i]->FullName);
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(Store&)> change;
    std::vector<std::string> changed, removed;
  };
  std::vector<Case> cases = {
      {"nothing", [](Store&) {}, {}, {}},
      {"one record", [](Store& s) { s.Mutate("B/TWO", [](RepoState& r) { r.LatestTag = "v2"; }); }, {"b/two"}, {}},
      {"read mark", [](Store& s) { s.MarkSeen("c/three"); }, {"c/three"}, {}},
      {"listing: one new, one changed, one gone, one the same",
       [](Store& s) { s.SyncStarred({meta("a/one", 1), meta("b/two", 20), meta("d/four", 4)}); },
       {"b/two", "d/four"},
       {"c/three"}},
  };
  std::uint64_t since = v1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*st);
    Listing l = st->List(since);
    ASSERT_TRUE(l.delta);
    EXPECT_EQ(l.version, st->Version());
    EXPECT_EQ(l.repos.size(), st->size());
    EXPECT_EQ(names(l), c.changed);
    EXPECT_EQ(l.removed, c.removed);
    since = l.version;
  }

  // From an older version the changes add up; the whole list is still in snapshot order.
  Listing l = st->List(v1);
  ASSERT_TRUE(l.delta);
  EXPECT_EQ(names(l), (std::vector<std::string>{"b/two", "d/four"}));
  EXPECT_EQ(l.removed, std::vector<std::string>{"c/three"});
  std::vector<std::string> order;
  for (auto& r : l.repos) order.push_back(r->FullName);
  EXPECT_EQ(order, (std::vector<std::string>{"b/two", "d/four", "a/one"}));

  // A version ahead of the store, or none at all, gives the whole list only.
  EXPECT_FALSE(st->List(st->Version() + 1).delta);
  EXPECT_FALSE(st->List().delta);

  // A removed and re-starred repository is named in both lists: removed first, then back
  // (with its marks, spelled as first written).
  const std::uint64_t v2 = st->Version();
  st->SyncStarred({meta("a/one", 1), meta("b/two", 20)});
  st->SyncStarred({meta("a/one", 1), meta("b/two", 20), meta("D/Four", 4)});
  l = st->List(v2);
  EXPECT_EQ(names(l), std::vector<std::string>{"d/four"});
  EXPECT_EQ(l.removed, std::vector<std::string>{"d/four"});
}

TEST_F(StoreTest, ListForgetsRemovalsPastItsLimit) {
  auto st = open();
  std::vector<RepoMeta> many;
  for (int i = 0; i < 5000; ++i) many.push_back(meta("o/r" + std::to_string(i)));
  st->SyncStarred(many);
  const std::uint64_t v = st->Version();
  st->SyncStarred({});
  st->SyncStarred({});  // an empty list is believed the second time
  EXPECT_EQ(st->size(), 0u);
  EXPECT_FALSE(st->List(v).delta) << "more removals than remembered: the whole list";
  EXPECT_TRUE(st->List(st->Version()).delta);
}

// Opened in the background: the store answers at once, and every operation sees the whole
// file (nothing is saved or changed over a half-read state).
TEST_F(StoreTest, OpenInBackgroundWaitsForTheRecords) {
  {
    auto st = open();
    std::vector<RepoMeta> many;
    for (int i = 0; i < 3000; ++i) many.push_back(meta("o/r" + std::to_string(i), i));
    st->SyncStarred(many);
    ASSERT_TRUE(st->Mutate("o/r7", [](RepoState& r) { r.LatestTag = "v1"; }));
    ASSERT_TRUE(st->Flush());
  }
  struct Case {
    const char* name;
    std::function<void(Store&)> op;
  };
  std::vector<Case> cases = {
      {"snapshot", [](Store& s) { EXPECT_EQ(s.Snapshot().size(), 3000u); }},
      {"get", [](Store& s) { EXPECT_EQ(s.Get("o/r7")->LatestTag, "v1"); }},
      {"mutate then flush", [](Store& s) {
         ASSERT_TRUE(s.Mutate("o/r1", [](RepoState& r) { r.Language = "Go"; }));
         ASSERT_TRUE(s.Flush());
       }},
      {"sync", [](Store& s) {
         s.SyncStarred({meta("o/r7", 7)});
         EXPECT_EQ(s.Get("o/r7")->LatestTag, "v1");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> loaded = 0;
    auto st = Store::OpenInBackground(path, {}, [&] { ++loaded; });
    ASSERT_TRUE(st);
    c.op(**st);
    EXPECT_TRUE((*st)->WaitLoaded(std::chrono::milliseconds(0)));
    EXPECT_EQ(loaded.load(), 1);
    if (std::string(c.name) == "mutate then flush") {
      auto again = Store::Open(path, {});
      ASSERT_TRUE(again);
      EXPECT_EQ((*again)->size(), 3000u);
      EXPECT_EQ((*again)->Get("o/r1")->Language, "Go");
    }
  }
  auto gone = Store::OpenInBackground(dir / "none" / "state.json", {});
  ASSERT_TRUE(gone);
  EXPECT_TRUE((*gone)->WaitLoaded(std::chrono::milliseconds(0)));
  EXPECT_EQ((*gone)->size(), 0u);
  fs::create_directories(dir / "folder" / "state.json");
  auto unreadable = Store::OpenInBackground(dir / "folder" / "state.json", {});
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().text, StartsWith("读取状态文件失败: "));
}

TEST_F(StoreTest, MarkSeenByMode) {
  struct Case {
    const char* name;
    std::function<void(RepoState&)> setup;
    std::function<void(const RepoState&)> check;
  };
  std::vector<Case> cases = {
      {"release takes latest and clears ignored",
       [](RepoState& r) {
         r.LatestTag = "2.0";
         r.SeenTag = "1.0";
         r.IgnoredTag = "3.0";
       },
       [](const RepoState& r) {
         EXPECT_EQ(r.SeenTag, "2.0");
         EXPECT_EQ(r.IgnoredTag, "");
         EXPECT_FALSE(r.HasUpdate);
       }},
      {"release without latest changes nothing",
       [](RepoState& r) {
         r.SeenTag = "1.0";
         r.IgnoredTag = "3.0";
       },
       [](const RepoState& r) {
         EXPECT_EQ(r.SeenTag, "1.0");
         EXPECT_EQ(r.IgnoredTag, "3.0");
       }},
      {"readme takes sha, keeps seen tag",
       [](RepoState& r) {
         r.TrackMode = "readme";
         r.ReadmeSHA = "new";
         r.SeenReadmeSHA = "old";
         r.LatestTag = "9";
         r.SeenTag = "1";
       },
       [](const RepoState& r) {
         EXPECT_EQ(r.SeenReadmeSHA, "new");
         EXPECT_EQ(r.SeenTag, "1");
         EXPECT_FALSE(r.HasUpdate);
       }},
      {"none changes nothing",
       [](RepoState& r) {
         r.TrackMode = "none";
         r.LatestTag = "9";
         r.SeenTag = "1";
       },
       [](const RepoState& r) { EXPECT_EQ(r.SeenTag, "1"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    auto st = open();
    st->SyncStarred({meta("o/r")});
    ASSERT_TRUE(st->Mutate("o/r", c.setup));
    ASSERT_TRUE(st->Flush());
    EXPECT_TRUE(st->MarkSeen("O/R"));
    c.check(*st->Get("o/r"));
    // Found means changed, even when the record is the same.
    ASSERT_TRUE(st->Flush());
    EXPECT_NE(st->LastUpdated(), base::SysTime{});
  }
  auto st = open();
  EXPECT_FALSE(st->MarkSeen("missing/repo"));
}

TEST_F(StoreTest, FlushWritesCompactOwnerOnlyFileAndRoundTrips) {
  auto st = open();
  ASSERT_TRUE(st->Flush());
  EXPECT_FALSE(fs::exists(path)) << "unchanged store must not write";
  EXPECT_EQ(st->LastUpdated(), base::SysTime{});

  st->SyncStarred({meta("o/rel", 3), meta("o/doc", 1)});
  ASSERT_TRUE(st->Mutate("o/rel", [](RepoState& r) {
    r.LatestTag = "v2";
    r.SeenTag = "v1";
    r.PublishedAt = "2024-01-01T00:00:00Z";
    r.Assets = {{"tool-linux-amd64.tar.gz", 1234, "https://example/dl", "application/gzip"}};
    r.Releases = {{"v2", "Two", "2024-01-01T00:00:00Z", "https://example/r/v2", true}};
    r.Description = "带中文 \"quotes\"";
  }));
  ASSERT_TRUE(st->Flush());
  EXPECT_FALSE(fs::exists(fs::path(path.string() + ".tmp")));

  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  std::string text = readFile(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_THAT(text, StartsWith("{\"version\":1,\"updatedAt\":\""));
  auto doc = base::json::parse(text);
  EXPECT_EQ(doc["updatedAt"], base::formatRFC3339(st->LastUpdated()));
  ASSERT_EQ(doc["repos"].size(), 2u);
  for (auto& r : doc["repos"]) {
    EXPECT_EQ(r.size(), 32u) << "every key written";
    EXPECT_TRUE(r["assets"].is_array());
    EXPECT_TRUE(r["releases"].is_array());
  }

  auto before = st->Snapshot();
  st.reset();
  auto again = open();
  EXPECT_EQ(again->Snapshot(), before);
  EXPECT_EQ(again->LastUpdated(), base::parseRFC3339(doc["updatedAt"].get<std::string>()).value());
  EXPECT_TRUE(again->Get("o/rel")->HasUpdate);
  // Opening never writes, and a loaded store is clean.
  fs::remove(path);
  ASSERT_TRUE(again->Flush());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, OpenReadsLeniently) {
  writeFile(path, R"({"version":1,"updatedAt":"not a time","extra":{"x":1},"repos":[
    null,
    {"description":"no name"},
    {"fullName":""},
    {"fullName":"Old/Format","latestTag":"2.0","seenTag":"1.0","hasUpdate":false,"assets":null,"unknown":5},
    {"fullName":"o/files","assets":[{"name":"a.zip","size":1,"url":"u","digest":""}]},
    {"fullName":"dup/repo","stars":1,"trackMode":"none","hasUpdate":true},
    {"fullName":"DUP/Repo","stars":2,"ignoredTag":"3","latestTag":"3","seenTag":"1"}
  ]})");
  auto st = open();
  EXPECT_EQ(st->size(), 3u);
  EXPECT_EQ(st->LastUpdated(), base::SysTime{});
  auto old = st->Get("old/format");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->TrackMode, "");
  EXPECT_EQ(old->Mode(), "release");
  EXPECT_TRUE(old->HasUpdate) << "recomputed, whatever the file said";
  EXPECT_TRUE(old->Assets.empty());
  // Files saved before digests could be pending came from REST: an empty digest is the publisher's.
  ASSERT_EQ(st->Get("o/files")->Assets.size(), 1u);
  EXPECT_FALSE(st->Get("o/files")->Assets[0].DigestPending);
  auto dup = st->Get("dup/repo");
  EXPECT_EQ(dup->FullName, "DUP/Repo");
  EXPECT_EQ(dup->Stars, 2);
  EXPECT_FALSE(dup->HasUpdate) << "ignored tag honoured";
  EXPECT_TRUE(logLines().empty());
}

TEST_F(StoreTest, OpenFailures) {
  {
    SCOPED_TRACE("missing file");
    auto st = open();
    EXPECT_EQ(st->size(), 0u);
    EXPECT_TRUE(logLines().empty());
  }
  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> corrupt = {
      {"not json", "{\"repos\":[{\"fullName\":"},
      {"wrong type", R"({"repos":[{"fullName":"a/b","stars":"many"}]})"},
      {"repos not a list", R"({"repos":{"a":1}})"},
      {"not an object", "[1,2]"},
  };
  for (auto& c : corrupt) {
    SCOPED_TRACE(c.name);
    logs.clear();
    writeFile(path, c.text);
    auto st = open();
    EXPECT_EQ(st->size(), 0u);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(readFile(path.string() + ".broken"), c.text);
    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_THAT(logLines()[0], StartsWith("状态文件损坏，已备份为 state.json.broken: "));
    // The next change writes a fresh file.
    st->SyncStarred({meta("x/y")});
    ASSERT_TRUE(st->Flush());
    EXPECT_EQ(open()->size(), 1u);
    fs::remove(path);
    fs::remove(path.string() + ".broken");  // numbered backups have a test of their own
  }
  {
    SCOPED_TRACE("unreadable");
    fs::create_directories(path);  // a folder where the file should be
    auto st = Store::Open(path, {});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text, StartsWith("读取状态文件失败: "));
  }
}

TEST_F(StoreTest, FlushFailuresKeepTheStoreDirty) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> fixIt;
    const char* prefix;
  };
  fs::path parent = path.parent_path();
  fs::path tmp = path.string() + ".tmp";
  std::vector<Case> cases = {
      {"folder blocked by a file", [&] { writeFile(parent, "x"); }, [&] { fs::remove(parent); },
       "创建状态目录失败: "},
      {"temporary name taken by a folder", [&] { fs::create_directories(tmp / "x"); },
       [&] { fs::remove_all(tmp); }, "写入状态文件失败: "},
      {"target is a folder", [&] { fs::create_directories(path / "x"); }, [&] { fs::remove_all(path); },
       "保存状态文件失败: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "cfg");
    auto st = open();
    st->SyncStarred({meta("a/b")});
    c.breakIt();
    auto r = st->Flush();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, StartsWith(c.prefix));
    c.fixIt();
    ASSERT_TRUE(st->Flush());
    EXPECT_EQ(open()->size(), 1u) << "retried after the failure";
  }
}

// Writers and flushes race; whatever the interleaving, the last flush covers every change.
TEST_F(StoreTest, FlushUnderConcurrentMutateLosesNothing) {
  auto st = open();
  constexpr int Repos = 8, Rounds = 400;
  std::vector<RepoMeta> metas;
  for (int i = 0; i < Repos; ++i) metas.push_back(meta("o/r" + std::to_string(i)));
  st->SyncStarred(metas);

  std::atomic<bool> stop{false};
  std::atomic<int> flushes{0};
  std::thread flusher([&] {
    while (!stop) {
      auto r = st->Flush();
      EXPECT_TRUE(r) << (r ? "" : r.error().text);
      ++flushes;
    }
  });
  std::thread reader([&] {
    while (!stop) {
      auto snap = st->Snapshot();
      EXPECT_EQ(snap.size(), size_t(Repos));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < Repos; ++w) {
    writers.emplace_back([&, w] {
      std::string name = "o/r" + std::to_string(w);
      for (int i = 1; i <= Rounds; ++i) {
        ASSERT_TRUE(st->Mutate(name, [i](RepoState& r) {
          r.Stars = i;
          r.LatestTag = "v" + std::to_string(i);
        }));
        if (i % 50 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  flusher.join();
  reader.join();
  EXPECT_GT(flushes.load(), 0);

  ASSERT_TRUE(st->Flush());
  auto again = open();
  for (int i = 0; i < Repos; ++i) {
    auto r = again->Get("o/r" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Stars, Rounds);
    EXPECT_EQ(r->LatestTag, "v" + std::to_string(Rounds));
  }
}

// The disk write of a flush is held up on purpose (its temporary file is a pipe nobody reads
// yet): readers and writers go on meanwhile, and the change made then is in the next file.
TEST_F(StoreTest, FlushHoldsNoLockDuringTheDiskWrite) {
  auto st = open();
  st->SyncStarred({meta("a/one", 1), meta("b/two", 2)});
  fs::create_directories(path.parent_path());
  fs::path tmp = path.string() + ".tmp";
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);

  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    // Blocks opening the pipe until the reader below arrives; then fails to sync it (a pipe
    // cannot be), which leaves the store dirty like any failed write.
    (void)st->Flush();
    flushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic<bool> done{false};
  std::thread user([&] {
    EXPECT_EQ(st->Snapshot().size(), 2u);
    EXPECT_TRUE(st->Get("a/one"));
    EXPECT_TRUE(st->Mutate("a/one", [](RepoState& r) { r.Stars = 42; }));
    done = true;
  });
  for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(done) << "the store was locked during the disk write";
  EXPECT_FALSE(flushed);

  // Read what the held flush writes: the state from before the change.
  std::ifstream pipe(tmp, std::ios::binary);
  std::stringstream ss;
  ss << pipe.rdbuf();
  flusher.join();
  user.join();
  auto doc = base::json::parse(ss.str());
  ASSERT_EQ(doc["repos"].size(), 2u);
  for (auto& r : doc["repos"]) EXPECT_NE(r["stars"], 42);

  ASSERT_TRUE(st->Flush());
  EXPECT_EQ(open()->Get("a/one")->Stars, 42) << "the change made during the flush was saved next";
}

// The loop writes nothing while nothing changes, a burst once, and a failure again every
// gather until a save succeeds.
TEST_F(StoreTest, SaveLoopWaitsForChangesGathersBurstsAndRetries) {
  using namespace std::chrono_literals;
  auto st = open();
  std::mutex mu;
  std::vector<bool> saves;  // true: succeeded
  st->OnSaveResult([&](const base::Error* e) {
    std::lock_guard lock(mu);
    saves.push_back(e == nullptr);
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return saves.size();
  };
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 1000 && count() < n; ++i) std::this_thread::sleep_for(5ms);
    return count();
  };
  constexpr auto gather = 150ms;
  std::thread loop([&] { st->SaveLoop(gather); });

  std::this_thread::sleep_for(2 * gather);
  EXPECT_EQ(count(), 0u) << "nothing changed, nothing written";

  // A burst spread over less than the gathering time is one write.
  st->SyncStarred({meta("a/b")});
  for (int i = 0; i < 5; ++i) st->SetMuted("a/b", i % 2 == 0);
  EXPECT_EQ(waitFor(1), 1u);
  std::this_thread::sleep_for(3 * gather);
  EXPECT_EQ(count(), 1u) << "the burst was written once, and the loop went back to sleep";
  EXPECT_TRUE(open()->Get("a/b")->Muted);

  // A lasting failure is logged and tried again without further changes.
  fs::remove(path);
  fs::create_directories(path / "x");
  st->SyncStarred({meta("a/b"), meta("c/d")});
  EXPECT_GE(waitFor(3), 3u);
  auto failures = [&] {
    int n = 0;
    for (auto& l : logLines()) n += l.starts_with("保存状态失败: 保存状态文件失败: ");
    return n;
  };
  EXPECT_GE(failures(), 2);
  fs::remove_all(path);
  auto lastSaved = [&] {
    std::lock_guard lock(mu);
    return saves.back();
  };
  for (int i = 0; i < 1000 && !lastSaved(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(lastSaved()) << "the retry saved once the path was free";
  EXPECT_EQ(open()->size(), 2u);
  size_t settled = count();
  std::this_thread::sleep_for(3 * gather);
  EXPECT_EQ(count(), settled) << "no retry after a success";

  st->StopSaving();
  loop.join();
}

}  // namespace
}  // namespace starloom::store

namespace starloom::store {
namespace {

TEST_F(StoreTest, DamagedRecordsAreSkippedAndTheRestKept) {
  const std::string good1 = R"({"fullName":"a/one","latestTag":"v2","seenTag":"v1","muted":true})";
  const std::string good2 = R"({"fullName":"b/two","latestTag":"v5","seenTag":"v4"})";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> skippedLog;  // log lines about skipped records start so
  } cases[] = {
      {"one field of the wrong type",
       R"({"version":1,"lastRefresh":"2026-01-02T03:04:05Z","repos":[)" + good1 + R"(,{"fullName":"c/bad","stars":"12"},)" +
           good2 + "]}",
       {"跳过无法读取的状态记录: 第 2 条记录（c/bad）"}},
      {"cut inside the third record",
       R"({"version":1,"lastRefresh":"2026-01-02T03:04:05Z","repos":[)" + good1 + "," + good2 + R"(,{"fullName":"c/cut","desc)",
       {"跳过无法读取的状态记录: 第 3 条记录: 文件在此处中断"}},
      {"a stray byte between records",
       R"({"version":1,"lastRefresh":"2026-01-02T03:04:05Z","repos":[)" + good1 + ",\x01" + good2 + "]}",
       {"跳过无法读取的状态记录: 第 2 条记录前: 无法识别的内容"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path.parent_path());
    logs.clear();
    writeFile(path, c.text);
    auto st = open();
    ASSERT_EQ(st->size(), 2u);
    auto one = st->Get("a/one");
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->Muted);
    EXPECT_EQ(one->SeenTag, "v1");
    EXPECT_TRUE(st->Get("b/two")->HasUpdate) << "the marks of the kept records stay";
    EXPECT_EQ(base::formatRFC3339OrEmpty(st->LastRefresh()), "2026-01-02T03:04:05Z");
    const auto lines = logLines();
    for (const auto& want : c.skippedLog) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(want); }))
          << want;
    }
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("状态文件部分损坏") && l.ends_with("原文件已备份为 state.json.broken");
    }));
    // The damaged file is kept whole beside the rewritten one.
    EXPECT_EQ(readFile(path.string() + ".broken"), c.text);
    ASSERT_TRUE(st->Flush());
    auto again = open();
    EXPECT_EQ(again->size(), 2u);
    EXPECT_TRUE(again->Get("a/one")->Muted);
  }
}

TEST_F(StoreTest, EveryDamagedFileGetsItsOwnBackup) {
  const std::vector<std::string> texts = {"{\"repos\":[{\"fullName\":", "[1,2]", "{\"repos\":{\"a\":1}}"};
  for (const auto& t : texts) {
    writeFile(path, t);
    auto st = open();
    EXPECT_EQ(st->size(), 0u);
  }
  EXPECT_EQ(readFile(path.string() + ".broken"), texts[0]);
  EXPECT_EQ(readFile(path.string() + ".broken.1"), texts[1]);
  EXPECT_EQ(readFile(path.string() + ".broken.2"), texts[2]);
  ASSERT_EQ(logLines().size(), 3u);
  EXPECT_THAT(logLines()[2], StartsWith("状态文件损坏，已备份为 state.json.broken.2: "));
}

}  // namespace
}  // namespace starloom::store
