// A download through the real executable: the stored release file is fetched into the
// configured folder and every change of the task reaches the page as a "download" event.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "github/assets.h"
#include "support/app_runner.h"
#include "support/fake_github.h"
#include "support/file_server.h"
#include "support/live_server.h"

using namespace starloom::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using starloom::testsupport::EventStream;
using starloom::testsupport::FileServer;
using starloom::testsupport::Reply;
namespace fs = std::filesystem;

TEST(AppDownload, StoredFileLandsInTheFolderWithEvents) {
  FileServer files;
  std::string body(300 * 1024, 'z');
  Reply reply;
  reply.body = body;
  // The automatic choice is the file for the machine the program runs on.
  const std::string mine = "tool-1.0-" + std::string(starloom::github::HostPlatform()) + ".tar.gz";
  files.serve("/" + mine, reply);
  files.serve("/tool-1.0-setup-x64.exe", Reply{.body = "the Windows installer"});

  AppHome home;
  fs::path dl = home.appdata() / "downloads";
  fs::create_directories(home.configDir());
  std::ofstream(home.configDir() / "config.json") << json{{"downloadDir", dl.string()}, {"proxyMode", "none"}}.dump();
  json state = {{"version", 1},
                {"repos",
                 {{{"fullName", "o/tool"},
                   {"latestTag", "v1.0"},
                   {"assets",
                    {{{"name", "tool-1.0-setup-x64.exe"},
                      {"size", 21},
                      {"url", files.url("/tool-1.0-setup-x64.exe")},
                      {"contentType", "application/octet-stream"}},
                     {{"name", mine},
                      {"size", body.size()},
                      {"url", files.url("/" + mine)},
                      {"contentType", "application/octet-stream"}}}}}}}};
  std::ofstream(home.configDir() / "state.json") << state.dump();

  RunningApp app(home);
  ASSERT_TRUE(home.waitBrowserCalls(1)) << home.log();
  ASSERT_TRUE(app.waitLog("本地服务已启动: "));
  const std::string token = app.token();
  const std::string base = app.baseAddress();
  const int port = app.port();

  EventStream events(port, token);
  ASSERT_TRUE(events.waitText(": connected")) << "the stream is open before the download starts";
  httplib::Client c(base);
  c.set_read_timeout(5s);
  auto r = c.Post("/api/download", {{"X-App-Token", token}}, R"({"repo":"O/Tool"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json task = json::parse(r->body)["task"];
  EXPECT_EQ(task["repo"], "o/tool");
  EXPECT_EQ(task["path"], (dl / mine).string());

  ASSERT_TRUE(events.waitText(R"("status":"done")", 10s)) << events.text();
  std::vector<std::string> statuses;
  for (const auto& e : events.events()) {
    json j = json::parse(e);
    if (j["type"] != "download") continue;
    EXPECT_EQ(j["data"]["id"], task["id"]);
    statuses.push_back(j["data"]["status"]);
  }
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), "queued");
  EXPECT_EQ(statuses.back(), "done");

  std::ifstream in(dl / mine, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  auto list = c.Get("/api/downloads", {{"X-App-Token", token}});
  ASSERT_TRUE(list);
  json l = json::parse(list->body);
  EXPECT_EQ(l["dir"], dl.string());
  EXPECT_EQ(l["active"], 0);
  EXPECT_EQ(l["tasks"][0]["status"], "done");
  EXPECT_TRUE(app.waitLog("下载完成: " + task["id"].get<std::string>()));

  app.process().signal(SIGINT);
  EXPECT_EQ(app.wait(10s), 0);
}

// Release files checked against the digests the hosting service publishes, from the record to
// the file on disk: a match is verified, a mismatch leaves nothing and says why, and a
// malformed or missing digest checks nothing. The same whether the record got its files from a
// refresh through REST or from a batched query, which lists no digests: then the release is
// asked for by its tag when a download starts, once, and its files' current addresses used.
TEST(AppDownload, PublishedDigestsThroughTheProgram) {
  using starloom::testsupport::FakeGitHub;
  const std::int64_t size = 200 * 1024 + 3;
  // The fake serves byte i of every file as 'a' + i % 26.
  std::string content(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const std::string hex = starloom::base::digestHex(starloom::base::sha256(content));
  std::string wrong = hex;
  wrong[10] = wrong[10] == '0' ? '1' : '0';

  FakeGitHub gh;
  gh.star("acme/tool");
  FakeGitHub::ReleaseDef def;
  def.tag = "v3.0";
  def.assets = {{"correct.zip", size}, {"wrong.zip", size}, {"malformed.zip", size}, {"missing.zip", size}};
  json rel = gh.makeRelease("acme/tool", def);
  rel["assets"][0]["digest"] = "sha256:" + hex;
  rel["assets"][1]["digest"] = "sha256:" + wrong;
  rel["assets"][2]["digest"] = "sha256:" + hex.substr(0, 40);
  rel["assets"][3]["digest"] = nullptr;
  gh.setReleases("acme/tool", {rel});
  // Its release v1.0 was deleted after the query listed it.
  gh.star("acme/gone");
  def.tag = "v2.0";
  gh.setReleases("acme/gone", {gh.makeRelease("acme/gone", def)});

  // The records as a batched first sync leaves them: files without digests, at addresses that
  // have moved since.
  auto queried = [&](const char* repo, const char* tag) {
    json files = json::array();
    for (const auto& [name, bytes] : def.assets) {
      files.push_back({{"name", name},
                       {"size", bytes},
                       {"url", gh.baseURL() + "/downloads/" + repo + "/moved/" + name},
                       {"contentType", "application/zip"},
                       {"digest", ""},
                       {"digestPending", true}});
    }
    return json{{"fullName", repo},
                {"trackMode", "release"},
                {"latestTag", tag},
                {"assets", files},
                {"checkedAt", "2026-01-01T00:00:00Z"},
                {"releases", {{{"tag", tag}, {"publishedAt", "2024-01-01T00:00:00Z"}, {"assets", files}}}}};
  };

  for (const bool fromQuery : {false, true}) {
    SCOPED_TRACE(fromQuery ? "files listed by a query" : "files from REST");
    gh.clearLog();
    AppHome home;
    fs::path dl = home.appdata() / "downloads";
    fs::create_directories(home.configDir());
    std::ofstream(home.configDir() / "config.json")
        << json{{"token", "ghp_it"}, {"downloadDir", dl.string()}, {"proxyMode", "none"}, {"autoRefreshHours", 0}}.dump();
    if (fromQuery) {
      std::ofstream(home.configDir() / "state.json")
          << json{{"version", 1}, {"repos", {queried("acme/tool", "v3.0"), queried("acme/gone", "v1.0")}}}.dump();
    }
    RunningApp app(home, {{"SLM_API_BASE", gh.baseURL()}});
    ASSERT_TRUE(home.waitBrowserCalls(1)) << home.log();
    ASSERT_TRUE(app.waitLog("本地服务已启动: "));
    const std::string token = app.token();
    EventStream events(app.port(), token);
    ASSERT_TRUE(events.waitText(": connected"));
    httplib::Client c(app.baseAddress());
    c.set_read_timeout(10s);
    httplib::Headers auth = {{"X-App-Token", token}};
    auto toolRecord = [&] {
      const json st = json::parse(c.Get("/api/state", auth)->body);
      for (const auto& r : st["repos"]) {
        if (r["fullName"] == "acme/tool") return r;
      }
      return json();
    };
    if (!fromQuery) {
      ASSERT_EQ(c.Post("/api/refresh", auth, "", "application/json")->status, 200);
      ASSERT_TRUE(events.waitText("\"refresh-done\"", 20s)) << events.text();
      json tool = toolRecord();
      ASSERT_EQ(tool["assets"].size(), 4u) << tool;
      EXPECT_EQ(tool["assets"][0]["digest"], "sha256:" + hex);
      EXPECT_EQ(tool["assets"][2]["digest"], "") << "a malformed digest is not kept";
    } else {
      auto r = c.Post("/api/download", auth, json{{"repo", "acme/gone"}, {"asset", "correct.zip"}}.dump(),
                      "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 404);
      EXPECT_EQ(json::parse(r->body)["error"], "GitHub 上已没有版本 v1.0（可能已删除或改名），请刷新后再下载");
      EXPECT_EQ(gh.requests("/downloads/").size(), 0u) << "nothing fetched unverified";
    }

    struct Case {
      const char* file;
      const char* status;
      bool verified;
    };
    const Case cases[] = {{"correct.zip", "done", true}, {"wrong.zip", "failed", false},
                          {"malformed.zip", "done", false}, {"missing.zip", "done", false}};
    for (const auto& k : cases) {
      SCOPED_TRACE(k.file);
      auto r = c.Post("/api/download", auth, json{{"repo", "acme/tool"}, {"asset", k.file}}.dump(), "application/json");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      const std::string id = json::parse(r->body)["task"]["id"];
      json task;
      ASSERT_TRUE(eventually([&] {
        json list = json::parse(c.Get("/api/downloads", auth)->body);
        for (auto& t : list["tasks"]) {
          if (t["id"] == id && (t["status"] == "done" || t["status"] == "failed")) task = t;
        }
        return !task.is_null();
      }, 30s)) << c.Get("/api/downloads", auth)->body << home.log();
      EXPECT_EQ(task["status"], k.status) << task;
      EXPECT_EQ(task["verified"], k.verified);
      if (std::string(k.status) == "done") {
        EXPECT_EQ(task["sha256"], hex);
        std::ifstream in(dl / k.file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
      } else {
        EXPECT_EQ(task["error"], "下载的文件与发布者给出的 SHA-256 校验值不一致，已将其删除。可点“重试”重新下载。");
        EXPECT_EQ(task["errorDetail"], "文件校验失败：SHA-256 不一致");
        EXPECT_EQ(task["failKind"], "digest");
        EXPECT_EQ(task["attempt"], 1) << "a mismatch is final";
        EXPECT_EQ(task["sha256"], "");
        EXPECT_FALSE(fs::exists(dl / k.file));
        EXPECT_FALSE(fs::exists(dl / (std::string(k.file) + ".part")));
        EXPECT_TRUE(app.waitLog("下载失败（第 1 次）: 文件校验失败：SHA-256 不一致"));
      }
    }
    if (fromQuery) {
      EXPECT_EQ(gh.requests("/repos/acme/tool/releases/tags/v3.0").size(), 1u) << "asked once, then recorded";
      json tool = toolRecord();
      EXPECT_EQ(tool["assets"][0]["digest"], "sha256:" + hex) << tool;
      EXPECT_EQ(tool["assets"][0]["digestPending"], false);
      EXPECT_EQ(tool["assets"][0]["url"], rel["assets"][0]["browser_download_url"]);
    }
    // The event that ends a verified download says so too.
    bool sawVerified = false;
    for (const auto& e : events.events()) {
      json j = json::parse(e);
      if (j["type"] == "download" && j["data"]["status"] == "done" && j["data"]["verified"] == true) sawVerified = true;
    }
    EXPECT_TRUE(sawVerified) << events.text();

    app.process().signal(SIGINT);
    EXPECT_EQ(app.wait(10s), 0);
  }
}

// Killed half way through a large file that comes in four ranges, the program starts again
// with the task paused and what every range wrote; 继续 completes it, verified, with at most
// 1 MiB fetched again.
TEST(AppDownload, KilledHalfWayResumesWithWhatEveryRangeWrote) {
  constexpr size_t MiB = 1 << 20;
  const std::string mine = "big-1.0-" + std::string(starloom::github::HostPlatform()) + ".tar.gz";
  std::string body(16 * MiB, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 4099) % 251);
  const std::string hex = starloom::base::digestHex(starloom::base::sha256(body));
  FileServer files;
  // Every range holds after 2 MiB: four of them hold half the file.
  files.serve("/" + mine, Reply{.body = body, .holdAfter = 2 * MiB, .ranges = true, .etag = "\"big-1\""});

  AppHome home;
  fs::path dl = home.appdata() / "downloads";
  fs::create_directories(home.configDir());
  std::ofstream(home.configDir() / "config.json")
      << json{{"downloadDir", dl.string()}, {"proxyMode", "none"}, {"autoRefreshHours", 0}, {"downloadConnections", 4}}.dump();
  json state = {{"version", 1},
                {"repos",
                 {{{"fullName", "o/big"},
                   {"latestTag", "v1.0"},
                   {"assets",
                    {{{"name", mine},
                      {"size", body.size()},
                      {"url", files.url("/" + mine)},
                      {"contentType", "application/octet-stream"},
                      {"digest", "sha256:" + hex}}}}}}}};
  std::ofstream(home.configDir() / "state.json") << state.dump();

  auto downloads = [](httplib::Client& c, const std::string& token) {
    auto r = c.Get("/api/downloads", {{"X-App-Token", token}});
    return r ? json::parse(r->body) : json();
  };
  std::string id;
  {
    RunningApp app(home);
    ASSERT_TRUE(home.waitBrowserCalls(1)) << home.log();
    ASSERT_TRUE(app.waitLog("本地服务已启动: "));
    httplib::Client c(app.baseAddress());
    c.set_read_timeout(10s);
    auto r = c.Post("/api/download", {{"X-App-Token", app.token()}}, R"({"repo":"o/big"})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    id = json::parse(r->body)["task"]["id"];
    ASSERT_TRUE(eventually([&] {
      json l = downloads(c, app.token());
      return !l.is_null() && l["tasks"][0]["downloaded"] == 8 * MiB;
    }, 30s)) << downloads(c, app.token()) << home.log();
    app.process().signal(SIGKILL);
    EXPECT_EQ(app.wait(10s), 128 + SIGKILL);
  }
  const std::uint64_t before = files.sent("/" + mine);

  RunningApp again(home);
  ASSERT_TRUE(home.waitBrowserCalls(2)) << home.log();
  ASSERT_TRUE(eventually([&] {
    std::string log = home.log();
    return log.find("本地服务已启动: ") != log.rfind("本地服务已启动: ");
  }, 10s)) << home.log();
  const std::string token = again.token();
  httplib::Client c(again.baseAddress());
  c.set_read_timeout(10s);
  json task = downloads(c, token)["tasks"][0];
  EXPECT_EQ(task["id"], id);
  EXPECT_EQ(task["status"], "paused");
  EXPECT_EQ(task["downloaded"], 8 * MiB) << "what every range wrote is kept";

  files.release();
  auto r = c.Post("/api/resume", {{"X-App-Token", token}}, json{{"id", id}}.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_TRUE(eventually([&] {
    task = downloads(c, token)["tasks"][0];
    return task["status"] == "done" || task["status"] == "failed";
  }, 30s)) << task << home.log();
  EXPECT_EQ(task["status"], "done") << task;
  EXPECT_EQ(task["verified"], true);
  EXPECT_EQ(task["kept"], 8 * MiB);
  std::ifstream in(dl / mine, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == body);
  EXPECT_FALSE(fs::exists(dl / (mine + ".part")));
  EXPECT_LE(files.sent("/" + mine) - before, 8 * MiB + MiB) << "at most 1 MiB fetched again";

  again.process().signal(SIGINT);
  EXPECT_EQ(again.wait(10s), 0);
}
