// The state, refresh, read-mark, releases and README endpoints over the whole object graph:
// store, refresh engine, hub and server on loopback, against the fake GitHub.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/alerts.h"
#include "server/events.h"
#include "manager/manager.h"
#include "server/hub.h"
#include "server/repo_view.h"
#include "store/store.h"
#include "support/fake_github.h"
#include "support/settings.h"
#include "support/live_server.h"
#include "support/tempdir.h"

namespace starloom::server {
namespace {

using nlohmann::json;
using testsupport::EventStream;
using testsupport::FakeGitHub;
using testsupport::LiveServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class StateAPITest : public ::testing::Test {
 protected:
  void SetUp() override { openStore(); }

  void openStore() {
    auto st = store::Store::Open(tmp.path() / "state.json", {});
    ASSERT_TRUE(st);
    store = std::move(*st);
  }

  config::Config cfg() {
    config::Config c = config::Config::Defaults();
    c.Token = "ghp_test";
    c.APIBase = gh.baseURL();
    c.ProxyMode = config::ProxyNone;
    return c;
  }

  // The graph as the shell builds it: the engine's events go to the server's hub.
  void start(config::Config c) {
    settings = testsupport::memorySettings(c);
    mgr = std::make_unique<manager::Manager>(settings, *store, server::pageEvents([this](const server::Event& e) {
      if (Hub* h = hub.load()) h->Broadcast(e);
    }, [this] { return store->Version(); }), base::LogFn{});
    Options opt;
    opt.Settings = settings;
    opt.Manager = mgr.get();
    opt.Store = store.get();
    opt.Version = "1.2.0";
    opt.HostPlatform = host;
    opt.Alerts = &alerts;
    live = std::make_unique<LiveServer>(std::move(opt));
    hub = &live->hub();
    client = live->client();
  }
  void start() { start(cfg()); }

  struct Reply {
    int status = 0;
    json body;
    std::string text;
  };
  Reply get(const std::string& path) {
    auto r = client->Get(path.c_str(), live->authed());
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false), r->body};
  }
  Reply post(const std::string& path, const std::string& body) {
    auto r = client->Post(path.c_str(), live->authed(), body, "application/json");
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false), r->body};
  }
  // Starts a refresh through the API and waits for its end on the event stream.
  void refresh(EventStream& ev, bool force = false) {
    size_t before = doneCount(ev);
    auto r = post("/api/refresh", force ? R"({"force":true})" : "");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    ASSERT_TRUE(waitFor([&] { return doneCount(ev) > before; }, 20s));
    ASSERT_TRUE(waitFor([&] { return !mgr->Refreshing(); }, 5s));
  }
  static size_t doneCount(EventStream& ev) {
    size_t n = 0;
    for (auto& e : ev.events()) n += json::parse(e)["type"] == "refresh-done";
    return n;
  }
  static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  FakeGitHub::ReleaseDef rel(std::string tag, bool pre = false) {
    FakeGitHub::ReleaseDef s;
    s.tag = std::move(tag);
    s.prerelease = pre;
    s.assets = {{"app-" + s.tag + "-windows-x64.zip", 3 << 20},
                {"app-" + s.tag + "-linux-x86_64.tar.gz", 2048},
                {"app-" + s.tag + "-darwin-arm64.dmg", 4096},
                {"checksums.txt", 100}};
    return s;
  }

  starloom::testing::TempDir tmp;
  FakeGitHub gh;
  std::unique_ptr<store::Store> store;
  std::shared_ptr<config::Settings> settings;
  std::unique_ptr<manager::Manager> mgr;
  std::atomic<Hub*> hub{nullptr};
  Alerts alerts;  // outlives the server that reads it
  std::unique_ptr<LiveServer> live;
  std::unique_ptr<httplib::Client> client;
  std::string host = "windows-x64";  // whose files are picked without asking; "" = this machine's
};

TEST_F(StateAPITest, NoticesOnceAndTheWarningUntilCleared) {
  start();
  alerts.Notice("设置文件已损坏，已备份为 config.json.broken，请检查设置");
  alerts.SetWarning("状态保存失败：写入状态文件失败: 磁盘已满（将自动重试）");
  auto first = get("/api/state");
  EXPECT_EQ(first.body["notices"], json::array({"设置文件已损坏，已备份为 config.json.broken，请检查设置"}));
  EXPECT_EQ(first.body["warning"], "状态保存失败：写入状态文件失败: 磁盘已满（将自动重试）");
  auto second = get("/api/state?since=" + std::to_string(first.body["stateVersion"].get<std::uint64_t>()));
  EXPECT_EQ(second.body["notices"], json::array()) << "told once";
  EXPECT_EQ(second.body["warning"], first.body["warning"]) << "lasting";
  alerts.SetWarning("");
  EXPECT_EQ(get("/api/state").body["warning"], "");
}

TEST_F(StateAPITest, EmptyStateBeforeAnyRefresh) {
  config::Config c = cfg();
  c.Token = "";
  start(c);
  auto r = get("/api/state");
  ASSERT_EQ(r.status, 200);
  const json& s = r.body;
  EXPECT_FALSE(s.contains("ok"));
  EXPECT_EQ(s["repos"], json::array());
  EXPECT_EQ(s["counts"], (json{{"all", 0}, {"update", 0}, {"noRelease", 0}, {"readme", 0}, {"error", 0}, {"archived", 0}}));
  EXPECT_EQ(s["ownedCount"], 0);
  EXPECT_EQ(s["hiddenCount"], 0);
  EXPECT_EQ(s["hasToken"], false);
  EXPECT_EQ(s["refreshing"], false);
  EXPECT_EQ(s["progress"]["phase"], "");
  EXPECT_EQ(s["lastRefresh"], "");
  EXPECT_EQ(s["nextRefreshAt"], "") << "no token, nothing planned";
  EXPECT_EQ(s["version"], "1.2.0");
  EXPECT_EQ(s["arch"], "amd64");
  EXPECT_EQ(s["platformHint"], "windows-x64") << "the host the server was given";
  EXPECT_EQ(s["downloadsActive"], 0);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.body.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 22u);
  EXPECT_EQ(s["stateVersion"], 0);
  EXPECT_EQ(s["warning"], "") << "no save has failed";
  EXPECT_EQ(s["notices"], json::array());

  auto refused = post("/api/refresh", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], "请先在设置中填写 GitHub Token");
}

TEST_F(StateAPITest, StateCountsViewsAndOwnedFilter) {
  std::vector<store::RepoMeta> metas;
  for (int i = 0; i < 10; ++i)
    metas.push_back({"o/r" + std::to_string(i), "", "", i, "", i == 9, i < 3, ""});
  store->SyncStarred(metas);
  store->Mutate("o/r3", [](store::RepoState& r) {
    r.TrackMode = "readme";
    r.NoRelease = true;
    r.ReadmeSHA = "b";
    r.SeenReadmeSHA = "a";
    r.ReadmeAt = "2024-01-01T00:00:00Z";
  });
  store->Mutate("o/r4", [](store::RepoState& r) {
    r.TrackMode = "none";
    r.NoRelease = true;
    r.NoReadme = true;
  });
  store->Mutate("o/r5", [](store::RepoState& r) {
    r.TrackMode = "";  // counts as release
    r.PublishedAt = "2024-06-01T00:00:00Z";
    r.LatestTag = "2";
    r.SeenTag = "1";
    r.Assets = {{"tool-windows-amd64.zip", 2048, "https://x/w.zip", "application/zip"},
                {"tool-linux-amd64.tar.gz", 1536, "https://x/l.tgz", "application/gzip"}};
  });
  store->Mutate("o/r6", [](store::RepoState& r) {
    r.LastError = "未找到";
    r.Description = "星标 🚀 \xFF";
  });
  store->Mutate("o/r7", [](store::RepoState& r) {
    r.TrackMode = "readme";  // files left over from release mode do not count
    r.Assets = {{"tool-windows-amd64.zip", 1, "u", ""}};
  });
  config::Config c = cfg();
  c.HideOwned = true;
  start(c);

  auto r = get("/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["repos"].size(), 7u);
  EXPECT_EQ(r.body["ownedCount"], 3);
  EXPECT_EQ(r.body["hiddenCount"], 3);
  EXPECT_EQ(r.body["counts"],
            (json{{"all", 7}, {"update", 2}, {"noRelease", 2}, {"readme", 2}, {"error", 1}, {"archived", 1}}));
  auto ascii = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  };
  EXPECT_TRUE(ascii(r.text)) << "non-ASCII text travels escaped";
  for (auto& v : r.body["repos"]) {
    if (v["fullName"] != "o/r6") continue;
    EXPECT_EQ(v["lastError"], "未找到");
    EXPECT_EQ(v["description"], "星标 🚀 \uFFFD");
  }
  json first = r.body["repos"][0];
  EXPECT_EQ(first["fullName"], "o/r5") << "updates first, the latest among them";
  EXPECT_EQ(first["hasUpdate"], true);
  ASSERT_EQ(first["downloads"].size(), 2u);
  for (auto& d : first["downloads"]) {
    EXPECT_TRUE(d.contains("platform") && d.contains("name") && d.contains("size") && d.contains("url"));
    if (d["name"] == "tool-windows-amd64.zip") {
      EXPECT_EQ(d["platform"], "windows-x64");
      EXPECT_EQ(d["sizeText"], "2.0 KB");
    }
  }
  for (auto& v : r.body["repos"]) {
    EXPECT_EQ(v.size(), 35u) << "every record field, mode, updateAt and downloads";
    if (v["fullName"] != "o/r5") {
      EXPECT_EQ(v["downloads"], json::array()) << v["fullName"];
    }
  }

  // The same answer again (served from the kept views), and unhidden.
  EXPECT_EQ(get("/api/state").body["repos"], r.body["repos"]);
  c.HideOwned = false;
  testsupport::replaceSettings(*settings, c);
  auto all = get("/api/state");
  EXPECT_EQ(all.body["repos"].size(), 10u);
  EXPECT_EQ(all.body["counts"]["all"], 10);
  EXPECT_EQ(all.body["ownedCount"], 3);
  EXPECT_EQ(all.body["hiddenCount"], 0);

  // A change shows at once, in the changes reply too.
  store->MarkSeen("o/r5");
  store->Mutate("o/r6", [](store::RepoState& r) { r.LastError = "超时"; });
  auto after = get("/api/state");
  EXPECT_EQ(after.body["counts"]["update"], 1);
  auto delta = get("/api/state?since=" + std::to_string(all.body["stateVersion"].get<std::uint64_t>()));
  ASSERT_TRUE(delta.body.contains("changed")) << delta.text;
  EXPECT_TRUE(ascii(delta.text));
  EXPECT_NE(delta.text.find("\\u8d85"), std::string::npos) << delta.text;
}

// The page's way with a changes reply: drop the removed and changed records, then put each
// changed record right after the record it follows.
json applyDelta(const json& old, const json& delta) {
  std::set<std::string> gone;
  for (auto& n : delta["removed"]) gone.insert(n.get<std::string>());
  std::map<std::string, json> follower;
  for (auto& c : delta["changed"]) {
    gone.insert(c["repo"]["fullName"].get<std::string>());
    follower[c["after"].get<std::string>()] = c["repo"];
  }
  json list = json::array();
  auto chain = [&](const std::string& name) {
    for (auto it = follower.find(name); it != follower.end(); it = follower.find(it->second["fullName"].get<std::string>()))
      list.push_back(it->second);
  };
  chain("");
  for (auto& r : old["repos"]) {
    if (gone.count(r["fullName"].get<std::string>())) continue;
    list.push_back(r);
    chain(r["fullName"].get<std::string>());
  }
  json next = delta;
  next.erase("since");
  next.erase("changed");
  next.erase("removed");
  next["repos"] = list;
  return next;
}

// Whatever changed, the changes reply applied to the state held equals the whole state now;
// it is small when little changed, and a version the server cannot answer for gets the whole
// state.
TEST_F(StateAPITest, ChangesSinceAVersionAddUpToTheWholeState) {
  std::vector<store::RepoMeta> metas;
  for (int i = 0; i < 40; ++i) metas.push_back({"o/r" + std::to_string(i), "d", "", i * 10, "", false, i % 7 == 0, ""});
  store->SyncStarred(metas);
  for (int i = 0; i < 40; i += 3) {
    store->Mutate("o/r" + std::to_string(i), [i](store::RepoState& r) {
      r.LatestTag = "v2";
      r.SeenTag = i % 2 ? "v1" : "v2";
      r.PublishedAt = "2024-0" + std::to_string(1 + i % 9) + "-01T00:00:00Z";
    });
  }
  config::Config c = cfg();
  start(c);
  EventStream ev(live->port(), live->token());

  struct Case {
    const char* name;
    std::function<void()> change;
    bool hideOwned = false;
  };
  std::vector<Case> cases = {
      {"nothing", [] {}},
      {"read mark moves a row down", [&] { ASSERT_TRUE(mgr->MarkSeen("o/r3")); }},
      {"new release moves a row up", [&] {
         store->Mutate("o/r31", [](store::RepoState& r) {
           r.LatestTag = "v9";
           r.SeenTag = "v1";
           r.PublishedAt = "2025-01-01T00:00:00Z";
         });
       }},
      {"neighbours change together", [&] {
         store->Mutate("o/r39", [](store::RepoState& r) { r.Stars = 100000; });
         store->Mutate("o/r38", [](store::RepoState& r) { r.Stars = 99999; });
         store->Mutate("o/r1", [](store::RepoState& r) { r.Description = "new"; });
       }},
      {"unstarred, starred and changed in one listing", [&] {
         auto m = metas;
         m.erase(m.begin() + 5);
         m.erase(m.begin());
         m.push_back({"n/new", "", "", 55, "", false, false});
         m[3].Stars = 1;
         store->SyncStarred(m);
         metas = m;
       }},
      {"owned rows hidden: a changed owned row goes", [&] {
         store->Mutate("o/r14", [](store::RepoState& r) { r.Language = "C"; });
         store->Mutate("o/r2", [](store::RepoState& r) { r.Owned = true; });
       }, true},
  };
  json held = get("/api/state").body;
  ASSERT_TRUE(held.contains("stateVersion"));
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.hideOwned != c.HideOwned) {
      c.HideOwned = k.hideOwned;
      testsupport::replaceSettings(*settings, c);
      held = get("/api/state").body;
    }
    k.change();
    auto d = get("/api/state?since=" + std::to_string(held["stateVersion"].get<std::uint64_t>()));
    ASSERT_EQ(d.status, 200);
    ASSERT_TRUE(d.body.contains("changed")) << d.body.dump().substr(0, 300);
    EXPECT_FALSE(d.body.contains("repos"));
    json whole = get("/api/state").body;
    json next = applyDelta(held, d.body);
    EXPECT_EQ(next, whole);
    EXPECT_LE(d.body["changed"].size(), 5u) << "the records changed, not the list";
    held = whole;
  }

  // The event that says the state changed carries the new version.
  ASSERT_TRUE(mgr->MarkSeen("o/r6"));
  const auto version = store->Version();
  ASSERT_TRUE(waitFor([&] {
    for (auto& e : ev.events()) {
      json j = json::parse(e);
      if (j["type"] == "state-changed" && j["data"]["stateVersion"] == version) return true;
    }
    return false;
  }, 5s));

  // Versions the server cannot answer for: the whole state.
  for (std::string since : {std::to_string(version + 5), std::string("x"), std::string("")}) {
    SCOPED_TRACE(since);
    auto r = get("/api/state?since=" + since);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.contains("repos"));
    EXPECT_FALSE(r.body.contains("changed"));
    EXPECT_EQ(r.body["stateVersion"], version);
  }
}

// The page reads the track mode and the update time from the view, never from raw fields.
TEST(RepoView, CarriesTheStoreModeRules) {
  struct Case {
    const char* name;
    const char* trackMode;
    const char* mode;
    const char* updateAt;
  };
  const Case cases[] = {
      {"release", "release", "release", "2024-01-02T03:04:05Z"},
      {"empty is release", "", "release", "2024-01-02T03:04:05Z"},
      {"unknown is release", "weekly", "release", "2024-01-02T03:04:05Z"},
      {"readme", "readme", "readme", "2023-05-05T00:00:00Z"},
      {"none has no time", "none", "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::RepoState r;
    r.FullName = "o/r";
    r.TrackMode = c.trackMode;
    r.PublishedAt = "2024-01-02T03:04:05Z";
    r.ReadmeAt = "2023-05-05T00:00:00Z";
    std::string out;
    appendRepoView(out, r);
    json v = json::parse(out);
    EXPECT_EQ(v["trackMode"], c.trackMode) << "the stored value is shown as it is";
    EXPECT_EQ(v["mode"], c.mode);
    EXPECT_EQ(v["updateAt"], c.updateAt);
  }
}

TEST(RepoViewCache, ReusesUnchangedRecordsAndForgetsReplacedOnes) {
  starloom::testing::TempDir tmp;
  auto st = std::move(*store::Store::Open(tmp.path() / "s.json", {}));
  std::vector<store::RepoMeta> metas;
  for (int i = 0; i < 100; ++i) metas.push_back({"o/r" + std::to_string(i), "", "", i, "", false, false, ""});
  st->SyncStarred(metas);
  RepoViewCache cache;
  auto render = [&] { return json::parse(JoinedViews("[", cache.views(st->SnapshotShared()), "]").str()); };
  auto a = render();
  EXPECT_EQ(a.size(), 100u);
  EXPECT_EQ(cache.size(), 100u);
  st->Mutate("o/r7", [](store::RepoState& r) { r.Description = "changed"; });
  auto b = render();
  for (auto& v : b)
    if (v["fullName"] == "o/r7") {
      EXPECT_EQ(v["description"], "changed");
    }
  // Replace every record repeatedly: the cache stays near the size of the list it serves.
  for (int round = 0; round < 5; ++round) {
    for (auto& m : metas) st->Mutate(m.FullName, [&](store::RepoState& r) { r.Stars += 1; });
    render();
    EXPECT_LE(cache.size(), 2 * 100u + 64);
  }
}

TEST(JoinedViews, ReadsAnySliceOfTheJoinedText) {
  auto text = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  struct Case {
    const char* name;
    std::vector<RepoViewCache::Text> views;
  };
  std::vector<Case> cases = {
      {"none", {}},
      {"one", {text("{\"a\":1}")}},
      {"several, one empty", {text("{1}"), text(""), text("{333}"), text("{4444}")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = "HEAD[";
    for (size_t i = 0; i < c.views.size(); ++i) want += (i ? "," : "") + *c.views[i];
    want += "]TAIL\n";
    JoinedViews j("HEAD[", c.views, "]TAIL\n");
    ASSERT_EQ(j.size(), want.size());
    EXPECT_EQ(j.str(), want);
    for (size_t off = 0; off <= want.size(); ++off) {
      for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(7), want.size()}) {
        std::string got(n, '?');
        size_t k = j.read(off, got.data(), n);
        EXPECT_EQ(got.substr(0, k), want.substr(off, n)) << off << "+" << n;
      }
    }
  }
}

TEST_F(StateAPITest, RefreshThroughTheAPIWithEventsAndReadMark) {
  gh.star("acme/tool");
  gh.setReleases("acme/tool", {gh.makeRelease("acme/tool", rel("v1"))});
  gh.star("acme/notes");
  gh.setReleases("acme/notes", {});
  gh.setReadmeCommits("acme/notes", {gh.makeCommit("acme/notes", "n1", "docs", "A", "2024-01-01T00:00:00Z")});
  gh.star("acme/bare");
  gh.setReleases("acme/bare", {});
  gh.setReadmeCommits("acme/bare", {});
  start();
  EventStream ev(live->port(), live->token());
  ASSERT_TRUE(ev.waitText(": connected"));

  EXPECT_EQ(client->Get("/api/refresh", live->authed())->status, 405);
  refresh(ev);
  auto types = [&] {
    std::vector<std::string> out;
    for (auto& e : ev.events()) out.push_back(json::parse(e)["type"]);
    return out;
  };
  auto t = types();
  EXPECT_EQ(t.front(), "progress");
  EXPECT_EQ(t.back(), "refresh-done");
  EXPECT_NE(std::find(t.begin(), t.end(), "state-changed"), t.end());
  for (auto& e : ev.events()) {
    if (json::parse(e)["type"] == "state-changed") {
      EXPECT_TRUE(json::parse(e)["data"]["stateVersion"].is_number_unsigned()) << e;
    }
  }
  auto s = get("/api/state").body;
  EXPECT_EQ(s["counts"]["update"], 0) << "the first refresh only sets the baseline";
  EXPECT_EQ(s["progress"]["phase"], "idle");
  EXPECT_NE(s["lastRefresh"], "");
  EXPECT_EQ(s["user"], "starloom-tester");
  std::map<std::string, std::string> modes;
  for (auto& r : s["repos"]) modes[r["fullName"]] = r["trackMode"];
  EXPECT_EQ(modes["acme/tool"], "release");
  EXPECT_EQ(modes["acme/notes"], "readme");
  EXPECT_EQ(modes["acme/bare"], "none");

  gh.pushRelease("acme/tool", gh.makeRelease("acme/tool", rel("v2")));
  refresh(ev);
  s = get("/api/state").body;
  EXPECT_EQ(s["counts"]["update"], 1);
  EXPECT_EQ(s["repos"][0]["fullName"], "acme/tool");
  EXPECT_EQ(s["repos"][0]["latestTag"], "v2");
  auto done = json::parse(ev.events().back());
  EXPECT_EQ(done["data"]["summary"]["updated"], 1);

  size_t before = ev.events().size();
  auto read = post("/api/read", R"({"repo":"ACME/tool"})");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, (json{{"ok", true}}));
  ASSERT_TRUE(ev.waitEvents(before + 1));
  EXPECT_EQ(json::parse(ev.events().back()),
            (json{{"type", "state-changed"}, {"data", {{"stateVersion", store->Version()}}}}));
  EXPECT_EQ(get("/api/state").body["counts"]["update"], 0);

  struct Bad {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  for (auto& b : std::vector<Bad>{{"unknown", R"({"repo":"no/such"})", 404, "仓库不存在"},
                                 {"mode none is found", R"({"repo":"acme/bare"})", 200, ""},
                                 {"broken body", "{", 400, ""},
                                 {"empty body", "", 404, "仓库不存在"}}) {
    SCOPED_TRACE(b.name);
    auto r = post("/api/read", b.body);
    EXPECT_EQ(r.status, b.status);
    if (!b.error.empty()) {
      EXPECT_EQ(r.body["error"], b.error);
    }
    if (b.status == 400) {
      EXPECT_FALSE(r.body["error"].get<std::string>().empty());
    }
  }
  EXPECT_EQ(client->Get("/api/read", live->authed())->status, 405);
}

// Marking everything read answers the marks as they were; handing them back restores the news
// exactly, and a repository that is gone meanwhile is skipped.
TEST_F(StateAPITest, ReadAllAndItsUndo) {
  gh.star("acme/tool");
  gh.setReleases("acme/tool", {gh.makeRelease("acme/tool", rel("v1"))});
  gh.star("acme/lib");
  gh.setReleases("acme/lib", {gh.makeRelease("acme/lib", rel("0.1"))});
  gh.star("acme/notes");
  gh.setReleases("acme/notes", {});
  gh.setReadmeCommits("acme/notes", {gh.makeCommit("acme/notes", "n1", "docs", "A", "2024-01-01T00:00:00Z")});
  start();
  EventStream ev(live->port(), live->token());
  ASSERT_TRUE(ev.waitText(": connected"));
  refresh(ev);
  gh.pushRelease("acme/tool", gh.makeRelease("acme/tool", rel("v2")));
  gh.setReadmeCommits("acme/notes", {gh.makeCommit("acme/notes", "n2", "more docs", "A", "2024-02-01T00:00:00Z")});
  refresh(ev);
  ASSERT_EQ(get("/api/state").body["counts"]["update"], 2);

  size_t before = ev.events().size();
  auto all = post("/api/read-all", "{}");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(get("/api/state").body["counts"]["update"], 0);
  ASSERT_TRUE(ev.waitEvents(before + 1));
  EXPECT_EQ(json::parse(ev.events().back())["type"], "state-changed");
  std::map<std::string, json> marks;
  for (auto& m : all.body["marks"]) marks[m["repo"]] = m;
  ASSERT_EQ(marks.size(), 2u) << all.body.dump();
  EXPECT_EQ(marks["acme/tool"]["seenTag"], "v1");
  EXPECT_EQ(marks["acme/notes"]["seenReadmeSha"], "n1");

  json undo = {{"marks", all.body["marks"]}};
  undo["marks"].push_back({{"repo", "gone/away"}, {"seenTag", "x"}});
  auto back = post("/api/unread", undo.dump());
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.body["restored"], 2);
  auto s = get("/api/state").body;
  EXPECT_EQ(s["counts"]["update"], 2);
  for (auto& r : s["repos"]) {
    if (r["fullName"] == "acme/tool") {
      EXPECT_EQ(r["seenTag"], "v1");
    }
    if (r["fullName"] == "acme/lib") {
      EXPECT_FALSE(r["hasUpdate"].get<bool>());
    }
  }
  EXPECT_EQ(post("/api/unread", R"({"marks":"no"})").status, 400);
  EXPECT_EQ(client->Get("/api/read-all", live->authed())->status, 405);
}

TEST_F(StateAPITest, BusyRefreshCancelAndHeartbeat) {
  gh.populate(30);
  gh.setLatency(50ms);
  config::Config c = cfg();
  c.Concurrency = 2;
  start(c);
  EventStream ev(live->port(), live->token());
  ASSERT_TRUE(ev.waitText(": connected"));

  EXPECT_EQ(post("/api/cancel-refresh", "").status, 200) << "idle cancel is fine";
  EXPECT_EQ(get("/api/heartbeat").body["refreshing"], false);
  ASSERT_EQ(post("/api/refresh", R"({"force":true})").status, 200);
  ASSERT_TRUE(waitFor([&] { return mgr->Progress().Done >= 3; }, 10s));
  EXPECT_EQ(get("/api/heartbeat").body["refreshing"], true);
  auto busy = post("/api/refresh", "");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"], "正在刷新中，请稍候");
  EXPECT_EQ(get("/api/state").body["refreshing"], true);

  EXPECT_EQ(post("/api/cancel-refresh", "").status, 200);
  ASSERT_TRUE(waitFor([&] { return doneCount(ev) == 1; }, 10s));
  auto done = json::parse(ev.events().back());
  EXPECT_EQ(done["type"], "refresh-done");
  EXPECT_EQ(done["data"]["summary"]["aborted"], true);
  EXPECT_EQ(done["data"]["summary"]["message"], "刷新已取消");
  auto p = get("/api/state").body["progress"];
  EXPECT_LT(p["done"].get<int>(), p["total"].get<int>());
  EXPECT_EQ(get("/api/heartbeat").body["refreshing"], false);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "state.json")) << "saved at the end of the run";
}

TEST_F(StateAPITest, ReleasesAndReadme) {
  gh.star("acme/app");
  gh.setReleases("acme/app", {gh.makeRelease("acme/app", rel("2.0", true)), gh.makeRelease("acme/app", rel("1.9"))});
  gh.setReadme("acme/app", "  # App\n\nHello.\n");
  gh.star("acme/pre");
  gh.setReleases("acme/pre", {gh.makeRelease("acme/pre", rel("0.2", true)), gh.makeRelease("acme/pre", rel("0.1", true))});
  gh.star("acme/doc");
  gh.setReleases("acme/doc", {});
  gh.setReadmeCommits("acme/doc", {gh.makeCommit("acme/doc", "d0c", "Edit README", "Ann", "2024-02-03T04:05:06Z")});
  gh.setReadme("acme/doc", std::nullopt);
  start();
  EventStream ev(live->port(), live->token());
  ASSERT_TRUE(ev.waitText(": connected"));
  refresh(ev);
  gh.clearLog();

  auto r = get("/api/releases?repo=%20acme/app%20");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["repo"], "acme/app");
  EXPECT_EQ(r.body["mode"], "release");
  EXPECT_FALSE(r.body.contains("readme"));
  ASSERT_EQ(r.body["releases"].size(), 2u);
  EXPECT_EQ(r.body["releases"][0]["isLatest"], false);
  EXPECT_EQ(r.body["releases"][1]["isLatest"], true);
  const json& latest = r.body["releases"][1];
  EXPECT_EQ(latest["tag"], "1.9");
  EXPECT_EQ(latest["publishedAt"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(latest["body"], "Release notes.");
  ASSERT_EQ(latest["assets"].size(), 4u);
  int recommended = 0;
  for (auto& a : latest["assets"]) recommended += a["recommended"].get<bool>();
  EXPECT_EQ(recommended, 1);
  EXPECT_EQ(latest["assets"][0]["recommended"], true);
  EXPECT_EQ(latest["assets"][0]["name"], "app-1.9-windows-x64.zip");
  EXPECT_EQ(latest["assets"][0]["platform"], "windows-x64");
  EXPECT_EQ(latest["assets"][0]["sizeText"], "3.0 MB");
  EXPECT_EQ(latest["autoAsset"], "app-1.9-windows-x64.zip");
  for (auto& a : latest["assets"])
    if (a["name"] == "checksums.txt") {
      EXPECT_EQ(a["platform"], "");
    }
  EXPECT_GE(latest["downloads"].size(), 3u);

  auto pre = get("/api/releases?repo=acme/pre");
  EXPECT_EQ(pre.body["releases"][0]["isLatest"], true);
  EXPECT_EQ(pre.body["releases"][1]["isLatest"], false);

  auto doc = get("/api/releases?repo=acme/doc");
  EXPECT_EQ(doc.body["mode"], "readme");
  EXPECT_EQ(doc.body["releases"], json::array());
  EXPECT_EQ(doc.body["readme"],
            (json{{"sha", "d0c"}, {"message", "Edit README"}, {"author", "Ann"}, {"date", "2024-02-03T04:05:06Z"},
                  {"url", gh.makeCommit("acme/doc", "d0c", "", "", "")["html_url"]}}));

  // Served from the cache within five minutes.
  get("/api/releases?repo=acme/app");
  EXPECT_EQ(gh.requests("/repos/acme/app/releases").size(), 1u);

  auto text = get("/api/readme?repo=acme/app");
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.body, (json{{"ok", true},
                             {"repo", "acme/app"},
                             {"htmlUrl", store->Get("acme/app")->HTMLURL},
                             {"text", "# App\n\nHello."},
                             {"truncated", false}}));
  auto none = get("/api/readme?repo=acme/doc");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body["ok"], false);
  EXPECT_EQ(none.body["reason"], "no-readme");
  EXPECT_EQ(none.body["error"], "该仓库没有 README.md");
  EXPECT_EQ(none.body["repo"], "acme/doc");
  get("/api/readme?repo=ACME/Doc");
  EXPECT_EQ(gh.requests("/repos/acme/doc/readme").size(), 1u);
  EXPECT_TRUE(gh.requests("/repos/ACME").empty()) << "other spellings share the cache entry";

  // A refresh starts afresh.
  refresh(ev);
  gh.clearLog();
  get("/api/releases?repo=acme/app");
  get("/api/readme?repo=acme/doc");
  EXPECT_EQ(gh.requests("/repos/acme/app/releases").size(), 1u);
  EXPECT_EQ(gh.requests("/repos/acme/doc/readme").size(), 1u);

  struct Bad {
    const char* name;
    std::string path;
    int status;
    std::string error;
  };
  std::vector<Bad> bad = {
      {"releases without repo", "/api/releases?repo=", 400, "缺少 repo 参数"},
      {"releases blank repo", "/api/releases?repo=%20", 400, "缺少 repo 参数"},
      {"readme without repo", "/api/readme", 400, "缺少 repo 参数"},
      {"releases unknown", "/api/releases?repo=no/such", 502, "连接失败：仓库不存在: no/such"},
      {"readme unknown", "/api/readme?repo=no/such", 404, "仓库不存在"},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto x = get(b.path);
    EXPECT_EQ(x.status, b.status);
    EXPECT_EQ(x.body, (json{{"ok", false}, {"error", b.error}}));
  }

  gh.inject(FakeGitHub::fault("/repos/acme/app/readme", 401, R"({"message":"Bad credentials"})"));
  refresh(ev);
  auto rejected = get("/api/readme?repo=acme/app");
  EXPECT_EQ(rejected.status, 502);
  EXPECT_EQ(rejected.body["error"], "Token 无效或已过期（401）");
}

// A published digest and a remembered choice travel with the files: into the state file, the
// repository views of the state reply and the release views.
TEST_F(StateAPITest, DigestsAndRememberedChoiceTravelWithTheFiles) {
  const std::string good = "sha256:" + std::string(64, 'e');
  auto release = [&](const std::string& v) {
    FakeGitHub::ReleaseDef d;
    d.tag = "v" + v;
    d.assets = {{"tool-" + v + "-linux-gnu-x64.tar.gz", 10}, {"tool-" + v + "-linux-musl-x64.tar.gz", 20},
                {"tool-" + v + "-win64.zip", 30}, {"tool-" + v + ".tar.gz", 40}};
    json r = gh.makeRelease("acme/tool", d);
    r["assets"][0]["digest"] = good;
    r["assets"][1]["digest"] = "sha256:" + std::string(63, 'e');  // malformed
    r["assets"][2]["digest"] = nullptr;
    r["assets"][3].erase("digest");
    return r;
  };
  gh.star("acme/tool");
  gh.setReleases("acme/tool", {release("1.0")});
  host = "linux-x64";
  start();
  EventStream ev(live->port(), live->token());
  ASSERT_TRUE(ev.waitText(": connected"));
  refresh(ev);

  auto view = [&] { return get("/api/state").body["repos"][0]; };
  json repo = view();
  EXPECT_EQ(repo["rememberedAsset"], "");
  ASSERT_EQ(repo["assets"].size(), 4u);
  EXPECT_EQ(repo["assets"][0]["digest"], good);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(repo["assets"][i]["digest"], "") << i;
  json linux = repo["downloads"][1];
  ASSERT_EQ(linux["platform"], "linux-x64") << repo["downloads"];
  EXPECT_EQ(linux["name"], "tool-1.0-linux-gnu-x64.tar.gz");
  EXPECT_EQ(linux["digest"], good);
  EXPECT_EQ(linux["remembered"], false);

  ASSERT_TRUE(store->Mutate("acme/tool", [](store::RepoState& r) { r.RememberedAsset = "tool-{v}-linux-musl-x64.tar.gz"; }));
  gh.pushRelease("acme/tool", release("1.1"));
  refresh(ev);
  repo = view();
  EXPECT_EQ(repo["latestTag"], "v1.1");
  EXPECT_EQ(repo["rememberedAsset"], "tool-{v}-linux-musl-x64.tar.gz") << "a refresh keeps the choice";
  linux = repo["downloads"][1];
  EXPECT_EQ(linux["name"], "tool-1.1-linux-musl-x64.tar.gz");
  EXPECT_EQ(linux["remembered"], true);
  EXPECT_EQ(repo["downloads"][0]["remembered"], false);

  auto rel = get("/api/releases?repo=acme/tool").body["releases"][0];
  EXPECT_EQ(rel["autoAsset"], "tool-1.1-linux-musl-x64.tar.gz");
  EXPECT_EQ(rel["assets"][0]["name"], "tool-1.1-linux-musl-x64.tar.gz");
  EXPECT_EQ(rel["assets"][0]["remembered"], true);
  EXPECT_EQ(rel["assets"][0]["recommended"], true);
  EXPECT_EQ(rel["assets"][1]["digest"], good);
  EXPECT_EQ(rel["downloads"][1]["remembered"], true);

  // Saved and read back; a starred-list sync keeps it, and so does unstarring and starring again.
  ASSERT_TRUE(store->Flush());
  auto reopened = store::Store::Open(store->path(), {});
  ASSERT_TRUE(reopened);
  auto rec = (*reopened)->Get("acme/tool");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->RememberedAsset, "tool-{v}-linux-musl-x64.tar.gz");
  EXPECT_EQ(rec->Assets[0].Digest, good);
  (*reopened)->SyncStarred({{.FullName = "acme/tool"}});
  EXPECT_EQ((*reopened)->Get("acme/tool")->RememberedAsset, "tool-{v}-linux-musl-x64.tar.gz");
  (*reopened)->SyncStarred({{.FullName = "acme/other"}});
  (*reopened)->SyncStarred({{.FullName = "acme/tool"}});
  EXPECT_EQ((*reopened)->Get("acme/tool")->RememberedAsset, "tool-{v}-linux-musl-x64.tar.gz");
}

}  // namespace
}  // namespace starloom::server
