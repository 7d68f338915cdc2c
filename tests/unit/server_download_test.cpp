#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "download/downloader.h"
#include "github/assets.h"
#include "net/http.h"
#include "server/routes.h"
#include "server/server.h"
#include "service/downloads.h"
#include "store/store.h"
#include "support/file_server.h"
#include "support/settings.h"
#include "support/live_server.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace starloom;
using nlohmann::json;
using starloom::testsupport::FileServer;
using starloom::testsupport::Reply;
using starloom::testing::TempDir;
using starloom::testsupport::LiveServer;

TEST(SafeDownloadURL, AllowsOnlyTheHostingServiceOverHTTPS) {
  struct Case {
    const char* name;
    std::string in;
    bool allowed;
  } cases[] = {
      {"web host", "https://github.com/o/r/releases/download/v1/a.zip", true},
      {"REST API host", "https://api.github.com/repos/o/r/releases/assets/1", true},
      {"source archives", "https://codeload.github.com/o/r/zip/refs/tags/v1", true},
      {"release objects", "https://objects.githubusercontent.com/github-production-release-asset/1", true},
      {"below the user-content domain", "https://release-assets.githubusercontent.com/x", true},
      {"scheme in capitals, host in mixed case", "HTTPS://GitHub.COM/o/r", true},
      {"port is ignored", "https://github.com:443/o/r/a.zip", true},
      {"surrounding white space", "  https://github.com/o/r/a.zip\n", true},
      {"plain http", "http://github.com/o/r/a.zip", false},
      {"other scheme", "ftp://github.com/a.zip", false},
      {"bare user-content domain", "https://githubusercontent.com/x", false},
      {"other host below the web host", "https://gist.github.com/o/1", false},
      {"look-alike suffix", "https://evilgithub.com/a.zip", false},
      {"look-alike prefix", "https://github.com.evil.example/a.zip", false},
      {"user info pointing elsewhere", "https://github.com@evil.example/a.zip", false},
      {"host only in the query", "https://evil.example/?u=https://github.com/", false},
      {"no host", "https:///a.zip", false},
      {"not a link", "github.com/o/r/a.zip", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::safeDownloadURL(c.in).second, c.allowed) << c.in;
  }
  EXPECT_EQ(service::safeDownloadURL("  https://github.com/o/r/a.zip ").first, "https://github.com/o/r/a.zip");
}

TEST(SafeDownloadURL, FileNameOfALink) {
  struct Case {
    const char* name;
    std::string link;
    std::string want;
  } cases[] = {
      {"last element", "https://github.com/o/r/releases/download/v1/tool.zip", "tool.zip"},
      {"decoded", "https://github.com/o/r/tool%20v1.zip", "tool v1.zip"},
      {"encoded slash splits", "https://github.com/o/a%2Fb.zip", "b.zip"},
      {"query and fragment ignored", "https://github.com/o/r/a.zip?raw=1#x", "a.zip"},
      {"trailing slash ignored", "https://github.com/o/r/", "r"},
      {"only a slash", "https://github.com/", "/"},
      {"only slashes", "https://github.com///", "/"},
      {"empty path", "https://github.com", "."},
      {"empty path with query", "https://github.com?x=1", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::downloadURLFileName(c.link), c.want);
  }
}

namespace {

struct File {
  std::string name;
  std::int64_t size;
  std::string digest = "";
};

class DownloadEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(tmp.path() / "state.json", {});
    ASSERT_TRUE(st) << st.error().text;
    store = std::move(*st);
    store->SyncStarred({{.FullName = "owner/Mixed"}, {.FullName = "owner/Unix"}, {.FullName = "owner/Empty"},
                        {.FullName = "owner/Cased"}, {.FullName = "owner/Generic"}});
    setAssets("owner/Mixed", {{"tool_1.0_amd64.deb", 3000}, {"tool-1.0-setup-x64.exe", 2048},
                              {"tool-1.0.x86_64.rpm", 1}, {"tool-1.0-linux-arm64.tar.gz", 1}});
    setAssets("owner/Unix", {{"zeta-linux-x64.tar.gz", 1536}, {"Alpha-darwin-arm64.zip", 10},
                             {"mid_amd64.deb", 5}, {"checksums.txt", 1}});
    setAssets("owner/Cased", {{"Tool.ZIP", 1}, {"tool.zip", 2}});
    setAssets("owner/Generic", {{"tool-linux-x64.tar.gz", 1}, {"source.zip", 4}});

    download::Options o;
    settings = testsupport::downloadSettings((tmp.path() / "dl").string());
    o.settings = settings;
    o.retryPause = 1ms;
    downloader = std::make_unique<download::Downloader>(std::move(o));

    restart("windows-x64");
  }

  // The server again, choosing files for host.
  void restart(const std::string& host) {
    if (live) retired.push_back(std::move(live));
    server::Options so;
    so.Store = store.get();
    so.Downloader = downloader.get();
    so.HostPlatform = host;
    live = std::make_unique<LiveServer>(std::move(so));
  }

  void TearDown() override {
    live.reset();
    retired.clear();
    downloader.reset();
  }

  // Stored files point at the local file server, each serving its own name.
  void setAssets(const std::string& repo, const std::vector<File>& files) {
    ASSERT_TRUE(store->Mutate(repo, [&](store::RepoState& r) {
      r.LatestTag = "v1.0";
      r.Assets.clear();
      for (const auto& f : files) {
        r.Assets.push_back({f.name, f.size, files_.url("/" + f.name), "application/octet-stream", f.digest});
        files_.serve("/" + f.name, Reply{.body = "content of " + f.name});
      }
    }));
  }

  struct Reply2 {
    int status = 0;
    json body;
  };
  Reply2 post(const std::string& path, const std::string& body) {
    auto c = live->client();
    auto r = c->Post(path.c_str(), live->authed(), body, "application/json");
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  Reply2 get(const std::string& path) {
    auto c = live->client();
    auto r = c->Get(path.c_str(), live->authed());
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  // A request that is refused: its status, and its exact body when want is not null (else
  // only "ok": false). 405 cases are sent as GET.
  struct Refusal {
    const char* name;
    std::string path;
    std::string body;
    int status;
    json want;
  };
  void expectRefused(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Reply2 r = c.status == 405 ? get(c.path) : post(c.path, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (!c.want.is_null()) {
        EXPECT_EQ(r.body, c.want);
      } else {
        EXPECT_EQ(r.body["ok"], false);
      }
    }
  }

  download::Task waitEnd(const std::string& id) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& t : downloader->List()) {
        if (t.ID == id && t.finished()) return t;
      }
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

  TempDir tmp;
  FileServer files_;
  std::unique_ptr<store::Store> store;
  std::shared_ptr<config::Settings> settings;
  std::unique_ptr<download::Downloader> downloader;
  std::unique_ptr<LiveServer> live;
  std::vector<std::unique_ptr<LiveServer>> retired;  // earlier servers, closed at the end
};

}  // namespace

TEST_F(DownloadEndpoints, DirectLinks) {
  // A proxy where nothing listens: nothing leaves the machine; the reply is about the started
  // task only.
  config::Config c = *settings->Current();
  c.ProxyMode = config::ProxyCustom;
  c.ProxyURL = "http://127.0.0.1:1";
  testsupport::replaceSettings(*settings, c);
  struct Case {
    const char* name;
    json body;
    int status;
    std::string wantName;   // of the started task
    std::string wantURL;
    std::string wantError;  // when refused
  } cases[] = {
      {"named by the link", {{"url", "https://github.com/o/r/releases/download/v1/tool.zip"}}, 200, "tool.zip",
       "https://github.com/o/r/releases/download/v1/tool.zip", ""},
      {"name given", {{"url", "https://github.com/o/r/a.zip"}, {"name", "mine.zip"}}, 200, "mine.zip",
       "https://github.com/o/r/a.zip", ""},
      {"port allowed", {{"url", "https://github.com:443/o/r/b.zip"}}, 200, "b.zip", "https://github.com:443/o/r/b.zip",
       ""},
      {"trailing slash", {{"url", "https://codeload.github.com/o/r/"}}, 200, "r", "https://codeload.github.com/o/r/",
       ""},
      {"path of a slash", {{"url", "https://github.com/"}}, 200, "_", "https://github.com/", ""},
      {"empty path", {{"url", "https://github.com"}}, 200, "download.bin", "", ""},
      {"repo passed on unchecked", {{"url", "https://github.com/o/r/c.zip"}, {"repo", "no/such"}}, 200, "c.zip",
       "https://github.com/o/r/c.zip", ""},
      {"plain http refused even for a tracked repo",
       {{"url", "http://github.com/o/r/a.zip"}, {"repo", "owner/Mixed"}},
       400, "", "", "只允许下载 GitHub 域名下的文件"},
      {"other github.com host refused", {{"url", "https://gist.github.com/o/1"}}, 400, "", "",
       "只允许下载 GitHub 域名下的文件"},
      {"other host refused", {{"url", "https://example.com/a.zip"}, {"asset", "tool.zip"}}, 400, "", "",
       "只允许下载 GitHub 域名下的文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/download", c.body.dump());
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, (json{{"ok", false}, {"error", c.wantError}}));
      continue;
    }
    EXPECT_EQ(r.body["ok"], true);
    const json& t = r.body["task"];
    EXPECT_EQ(t["status"], "queued");
    EXPECT_EQ(t["name"], c.wantName);
    if (!c.wantURL.empty()) {
      EXPECT_EQ(t["url"], c.wantURL);
    }
    EXPECT_EQ(t["repo"], c.body.value("repo", ""));
    EXPECT_EQ(fs::path(t["path"].get<std::string>()).parent_path(), tmp.path() / "dl");
    EXPECT_THAT(waitEnd(t["id"]).Error, ::testing::HasSubstr("127.0.0.1 port 1")) << "only the dead proxy was asked";
  }
}

TEST_F(DownloadEndpoints, RepositoryFiles) {
  std::string generic = [] {
    std::vector<model::ReleaseFile> a{{"tool-linux-x64.tar.gz", 1, "", ""}, {"source.zip", 4, "", ""}};
    auto* m = github::MatchPlatform(a, "generic");
    return m ? m->Name : std::string();
  }();
  ASSERT_EQ(generic, "source.zip") << "the fixture needs a file of no recognised system";
  std::string linuxPick = [] {
    std::vector<model::ReleaseFile> a{{"zeta-linux-x64.tar.gz", 1536, "", ""}, {"Alpha-darwin-arm64.zip", 10, "", ""},
                                     {"mid_amd64.deb", 5, "", ""}, {"checksums.txt", 1, "", ""}};
    return github::MatchPlatform(a, "linux-x64")->Name;
  }();

  struct Case {
    const char* name;
    json body;
    int status;
    std::string wantFile;   // started and downloaded
    std::string wantRepo;   // of the started task: the stored full name
    json wantReply;         // otherwise the whole reply
  } cases[] = {
      {"automatic picks the Windows installer", {{"repo", "owner/mixed"}}, 200, "tool-1.0-setup-x64.exe", "owner/Mixed"},
      {"asset ignoring case, first stored wins", {{"repo", "OWNER/CASED"}, {"asset", "TOOL.zip"}}, 200, "Tool.ZIP",
       "owner/Cased"},
      {"asset beats platform", {{"repo", "owner/Mixed"}, {"asset", "tool-1.0.x86_64.rpm"}, {"platform", "nope"}},
       200, "tool-1.0.x86_64.rpm", "owner/Mixed"},
      {"platform", {{"repo", "owner/Unix"}, {"platform", "linux-x64"}}, 200, linuxPick, "owner/Unix"},
      {"generic platform", {{"repo", "owner/Generic"}, {"platform", "generic"}}, 200, generic, "owner/Generic"},
      {"empty body", json(), 404, "", "", {{"ok", false}, {"error", "仓库不存在"}}},
      {"unknown repository", {{"repo", "no/such"}}, 404, "", "", {{"ok", false}, {"error", "仓库不存在"}}},
      {"no files", {{"repo", "owner/Empty"}}, 200, "", "",
       {{"ok", false}, {"reason", "no-asset"}, {"error", "该版本没有可下载的附件"}}},
      {"no such file", {{"repo", "owner/Mixed"}, {"asset", "other.zip"}}, 404, "", "",
       {{"ok", false}, {"error", "附件不存在"}}},
      {"platform in capitals", {{"repo", "owner/Mixed"}, {"platform", "Windows-x64"}}, 400, "", "",
       {{"ok", false}, {"error", "未知的平台标识"}}},
      {"unknown platform", {{"repo", "owner/Mixed"}, {"platform", "beos-x64"}}, 400, "", "",
       {{"ok", false}, {"error", "未知的平台标识"}}},
      {"nothing for the platform", {{"repo", "owner/Unix"}, {"platform", "windows-arm64"}}, 200, "", "",
       {{"ok", false}, {"reason", "no-platform"}, {"error", "该版本没有所选平台的可下载文件"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/download", c.body.is_null() ? "" : c.body.dump());
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.wantFile.empty()) {
      EXPECT_EQ(r.body, c.wantReply);
      continue;
    }
    ASSERT_EQ(r.body["ok"], true) << r.body;
    const json& t = r.body["task"];
    EXPECT_EQ(t["name"], c.wantFile);
    EXPECT_EQ(t["repo"], c.wantRepo);
    EXPECT_EQ(t["url"], files_.url("/" + c.wantFile));
    download::Task done = waitEnd(t["id"]);
    ASSERT_EQ(done.Status, "done") << done.Error;
    std::ifstream in(done.Path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content of " + c.wantFile);
  }
}

TEST_F(DownloadEndpoints, NeedChoiceRanksEveryFile) {
  auto r = post("/api/download", R"({"repo":"owner/unix"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["needChoice"], true);
  EXPECT_EQ(r.body["reason"], "ambiguous");
  EXPECT_TRUE(r.body["error"].is_string());
  EXPECT_EQ(r.body["repo"], "owner/Unix");
  // Nothing suits Windows: every file is excluded, so the order is alphabetical.
  json want = json::array({
      {{"name", "Alpha-darwin-arm64.zip"}, {"size", 10}, {"sizeText", server::humanSize(10)},
       {"url", files_.url("/Alpha-darwin-arm64.zip")}, {"platform", "macos-arm64"}, {"recommended", true},
       {"digest", ""}, {"remembered", false}},
      {{"name", "checksums.txt"}, {"size", 1}, {"sizeText", server::humanSize(1)}, {"url", files_.url("/checksums.txt")},
       {"platform", ""}, {"recommended", false}, {"digest", ""}, {"remembered", false}},
      {{"name", "mid_amd64.deb"}, {"size", 5}, {"sizeText", server::humanSize(5)}, {"url", files_.url("/mid_amd64.deb")},
       {"platform", "linux-x64"}, {"recommended", false}, {"digest", ""}, {"remembered", false}},
      {{"name", "zeta-linux-x64.tar.gz"}, {"size", 1536}, {"sizeText", "1.5 KB"},
       {"url", files_.url("/zeta-linux-x64.tar.gz")}, {"platform", "linux-x64"}, {"recommended", false},
       {"digest", ""}, {"remembered", false}},
  });
  EXPECT_EQ(r.body["assets"], want);
  EXPECT_TRUE(downloader->List().empty()) << "nothing is started without a choice";
}

// Without a file or platform named, the file for the machine the program runs on.
TEST_F(DownloadEndpoints, AutomaticChoiceFollowsTheHost) {
  struct Case {
    const char* host;
    const char* repo;
    const char* want;  // "" = the user is asked
  };
  const Case cases[] = {
      {"windows-x64", "owner/Mixed", "tool-1.0-setup-x64.exe"},
      {"linux-x64", "owner/Mixed", "tool_1.0_amd64.deb"},
      {"linux-arm64", "owner/Mixed", "tool-1.0-linux-arm64.tar.gz"},
      {"linux-armv7", "owner/Mixed", ""},
      {"linux-x64", "owner/Unix", "mid_amd64.deb"},
      {"windows-x64", "owner/Unix", ""},
      {"linux-x64", "owner/Generic", "tool-linux-x64.tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.repo);
    restart(c.host);
    auto r = post("/api/download", json{{"repo", c.repo}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    if (!*c.want) {
      EXPECT_EQ(r.body["needChoice"], true) << r.body;
      continue;
    }
    ASSERT_EQ(r.body["ok"], true) << r.body;
    EXPECT_EQ(r.body["task"]["name"], c.want);
    EXPECT_EQ(waitEnd(r.body["task"]["id"]).Status, "done");
  }
}

// A file chosen over the automatic pick is remembered for the repository and preferred in
// later releases until it is forgotten.
TEST_F(DownloadEndpoints, RememberedChoice) {
  restart("linux-x64");
  auto chosen = post("/api/download", R"({"repo":"owner/mixed","asset":"tool-1.0.x86_64.rpm"})");
  ASSERT_EQ(chosen.body["ok"], true) << chosen.body;
  EXPECT_EQ(store->Get("owner/Mixed")->RememberedAsset, "tool-{v}.x86_64.rpm");

  // The next release: the automatic download takes the same kind of file.
  setAssets("owner/Mixed", {{"tool_1.1_amd64.deb", 3000}, {"tool-1.1.x86_64.rpm", 1}, {"tool-1.1-setup-x64.exe", 1}});
  ASSERT_TRUE(store->Mutate("owner/Mixed", [](store::RepoState& r) { r.LatestTag = "v1.1"; }));
  auto again = post("/api/download", R"({"repo":"owner/Mixed"})");
  ASSERT_EQ(again.body["ok"], true) << again.body;
  EXPECT_EQ(again.body["task"]["name"], "tool-1.1.x86_64.rpm");
  auto byPlatform = post("/api/download", R"({"repo":"owner/Mixed","platform":"linux-x64"})");
  EXPECT_EQ(byPlatform.body["task"]["name"], "tool-1.1.x86_64.rpm");
  // Back to the automatic pick forgets.
  auto back = post("/api/download", R"({"repo":"owner/Mixed","asset":"tool_1.1_amd64.deb"})");
  ASSERT_EQ(back.body["ok"], true);
  EXPECT_EQ(store->Get("owner/Mixed")->RememberedAsset, "");

  // A remembered file heads the ranked choice, marked, when the user is asked.
  restart("windows-x64");
  ASSERT_EQ(post("/api/download", R"({"repo":"owner/Unix","asset":"zeta-linux-x64.tar.gz"})").body["ok"], true);
  EXPECT_EQ(store->Get("owner/Unix")->RememberedAsset, "zeta-linux-x64.tar.gz");
  auto ask = post("/api/download", R"({"repo":"owner/Unix"})");
  ASSERT_EQ(ask.body["needChoice"], true) << ask.body;
  EXPECT_EQ(ask.body["assets"][0]["name"], "zeta-linux-x64.tar.gz");
  EXPECT_EQ(ask.body["assets"][0]["recommended"], true);
  EXPECT_EQ(ask.body["assets"][0]["remembered"], true);
  EXPECT_EQ(ask.body["assets"][1]["remembered"], false);

  // Forgetting.
  auto forgot = post("/api/forget-choice", R"({"repo":"OWNER/UNIX"})");
  EXPECT_EQ(forgot.status, 200);
  EXPECT_EQ(forgot.body, (json{{"ok", true}}));
  EXPECT_EQ(store->Get("owner/Unix")->RememberedAsset, "");
  EXPECT_EQ(post("/api/forget-choice", R"({"repo":"no/such"})").body, (json{{"ok", false}, {"error", "仓库不存在"}}));
  EXPECT_EQ(get("/api/forget-choice").status, 405);
}

// The stored digest goes with the file to the downloader.
TEST_F(DownloadEndpoints, StoredDigestsAreChecked) {
  auto hexOf = [](const std::string& s) { return base::digestHex(base::sha256(s)); };
  setAssets("owner/Generic", {{"good.zip", 1, "sha256:" + hexOf("content of good.zip")},
                              {"bad.zip", 1, "sha256:" + hexOf("something else")},
                              {"odd.zip", 1, "md5:0123"},
                              {"none.zip", 1}});
  struct Case {
    const char* asset;
    const char* status;
    bool verified;
  };
  for (const Case& c : {Case{"good.zip", "done", true}, Case{"bad.zip", "failed", false}, Case{"odd.zip", "done", false},
                        Case{"none.zip", "done", false}}) {
    SCOPED_TRACE(c.asset);
    auto r = post("/api/download", json{{"repo", "owner/Generic"}, {"asset", c.asset}}.dump());
    ASSERT_EQ(r.body["ok"], true) << r.body;
    EXPECT_EQ(r.body["task"]["verified"], false) << "not before it is done";
    download::Task t = waitEnd(r.body["task"]["id"]);
    EXPECT_EQ(t.Status, c.status) << t.Error;
    EXPECT_EQ(t.Verified, c.verified);
    EXPECT_EQ(std::filesystem::exists(tmp.path() / "dl" / c.asset), std::string(c.status) == "done");
    if (!c.verified && t.Status == "done") {
      EXPECT_EQ(t.Sha256, hexOf(std::string("content of ") + c.asset));
    }
  }
}

TEST_F(DownloadEndpoints, ListCancelReveal) {
  auto list = get("/api/downloads");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body, (json{{"ok", true}, {"tasks", json::array()}, {"dir", (tmp.path() / "dl").string()}, {"active", 0}}));

  files_.serve("/held.bin", Reply{.body = std::string(300 * 1024, 'h'), .holdAfter = 64 * 1024});
  ASSERT_TRUE(store->Mutate("owner/Empty", [&](store::RepoState& r) {
    r.Assets.push_back({"held.bin", 300 * 1024, files_.url("/held.bin"), ""});
  }));
  auto a = post("/api/download", R"({"repo":"owner/Empty","asset":"held.bin"})");
  auto b = post("/api/download", R"({"repo":"owner/Empty","asset":"held.bin"})");
  ASSERT_EQ(b.status, 200) << b.body;
  std::string idA = a.body["task"]["id"], idB = b.body["task"]["id"];
  EXPECT_EQ(b.body["task"]["name"], "held.bin");
  EXPECT_NE(a.body["task"]["path"], b.body["task"]["path"]);

  list = get("/api/downloads");
  ASSERT_EQ(list.body["tasks"].size(), 2u);
  EXPECT_EQ(list.body["active"], 2);
  EXPECT_EQ(list.body["tasks"][0]["createdAt"] >= list.body["tasks"][1]["createdAt"], true);

  expectRefused({
      {"cancel needs POST", "/api/cancel", "", 405, {{"ok", false}, {"error", "仅支持 POST"}}},
      {"reveal needs POST", "/api/reveal", "", 405, {{"ok", false}, {"error", "仅支持 POST"}}},
      {"download needs POST", "/api/download", "", 405, {{"ok", false}, {"error", "仅支持 POST"}}},
      {"cancel with a bad body", "/api/cancel", "{", 400, nullptr},
      {"download with a bad body", "/api/download", "[1", 400, nullptr},
      {"cancel unknown", "/api/cancel", R"({"id":"t1-1"})", 404, {{"ok", false}, {"error", "任务不存在或已结束"}}},
      {"reveal unknown", "/api/reveal", R"({"id":"t1-1"})", 404, {{"ok", false}, {"error", "任务不存在"}}},
  });

  auto cancel = post("/api/cancel", json{{"id", idA}}.dump());
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, (json{{"ok", true}}));
  EXPECT_EQ(waitEnd(idA).Status, "canceled");
  cancel = post("/api/cancel", json{{"id", idA}}.dump());
  EXPECT_EQ(cancel.status, 404);
  EXPECT_EQ(cancel.body, (json{{"ok", false}, {"error", "任务不存在或已结束"}}));

  // The cancelled task's file is not there to show.
  auto rev = post("/api/reveal", json{{"id", idA}}.dump());
  EXPECT_EQ(rev.status, 400);
  EXPECT_TRUE(rev.body["error"].get<std::string>().starts_with("文件不存在")) << rev.body;

  files_.release();
  EXPECT_EQ(waitEnd(idB).Status, "done");
  list = get("/api/downloads");
  EXPECT_EQ(list.body["active"], 0);

  // Every route sits behind the session token.
  auto c = live->client();
  for (const char* p : {"/api/download", "/api/downloads", "/api/cancel", "/api/reveal", "/api/pause", "/api/resume",
                        "/api/remove-download", "/api/clear-downloads"}) {
    auto r = c->Post(p, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << p;
  }
}

// Pause keeps what came; resume continues it (and retries a failed or cancelled task); a task
// that does not run can be taken out of the list, finished ones all at once. Every refusal
// has the shape of a refused cancel.
TEST_F(DownloadEndpoints, PauseResumeRemoveClear) {
  const std::string body(512 * 1024, 'p');
  files_.script("/p.bin", {Reply{.body = body, .holdAfter = 128 * 1024, .ranges = true, .etag = "\"p\""},
                           Reply{.body = body, .ranges = true, .etag = "\"p\""}});
  ASSERT_TRUE(store->Mutate("owner/Empty", [&](store::RepoState& r) {
    r.Assets.push_back({"p.bin", static_cast<std::int64_t>(body.size()), files_.url("/p.bin"), ""});
  }));
  auto started = post("/api/download", R"({"repo":"owner/Empty","asset":"p.bin"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.body["task"]["id"];
  auto taskOf = [&](const json& list) {
    for (const auto& t : list["tasks"]) {
      if (t["id"] == id) return t;
    }
    return json();
  };
  auto waitStatus = [&](const char* status) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      json t = taskOf(get("/api/downloads").body);
      if (t["status"] == status) return t;
      std::this_thread::sleep_for(10ms);
    }
    return json();
  };
  for (auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end && taskOf(get("/api/downloads").body)["downloaded"] < 128 * 1024;) {
    std::this_thread::sleep_for(10ms);
  }

  expectRefused({
      {"pause needs POST", "/api/pause", "", 405, {{"ok", false}, {"error", "仅支持 POST"}}},
      {"resume with a bad body", "/api/resume", "{", 400, nullptr},
      {"pause unknown", "/api/pause", R"({"id":"t1-1"})", 404, {{"ok", false}, {"error", "任务不存在或未在下载"}}},
      {"resume unknown", "/api/resume", R"({"id":"t1-1"})", 404, {{"ok", false}, {"error", "任务不存在或无法继续"}}},
      {"resume a running task", "/api/resume", json{{"id", id}}.dump(), 404,
       {{"ok", false}, {"error", "任务不存在或无法继续"}}},
      {"remove a running task", "/api/remove-download", json{{"id", id}}.dump(), 404,
       {{"ok", false}, {"error", "任务不存在或仍在下载"}}},
  });

  EXPECT_EQ(post("/api/pause", json{{"id", id}}.dump()).body, (json{{"ok", true}}));
  json paused = waitStatus("paused");
  EXPECT_EQ(paused["downloaded"], 128 * 1024) << paused;
  EXPECT_EQ(get("/api/downloads").body["active"], 0);

  EXPECT_EQ(post("/api/resume", json{{"id", id}}.dump()).body, (json{{"ok", true}}));
  json done = waitStatus("done");
  EXPECT_EQ(done["downloaded"], body.size());
  EXPECT_EQ(files_.hits("/p.bin").back().range, "bytes=131072-");
  EXPECT_EQ(files_.sent("/p.bin"), body.size());

  auto cleared = post("/api/clear-downloads", "{}");
  EXPECT_EQ(cleared.body, (json{{"ok", true}, {"removed", 1}}));
  EXPECT_TRUE(get("/api/downloads").body["tasks"].empty());
  EXPECT_EQ(post("/api/remove-download", json{{"id", id}}.dump()).status, 404);
}
