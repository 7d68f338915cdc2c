// The settings and desktop-action endpoints, with desktop programs replaced by scripts on PATH.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "download/downloader.h"
#include "github/platforms.h"
#include "logx/logx.h"
#include "manager/manager.h"
#include "net/http.h"
#include "server/settings.h"
#include "store/store.h"
#include "support/fake_github.h"
#include "support/settings.h"
#include "support/live_server.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace starloom::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;
using testsupport::EventStream;
using testsupport::LiveServer;
namespace fs = std::filesystem;

struct Reply {
  int status = 0;
  json body;
};

class SettingsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(downloads());
  }

  fs::path bin() const { return tmp.path() / "bin"; }
  fs::path downloads() const { return tmp.path() / "downloads"; }
  fs::path appdata() const { return tmp.path() / "appdata"; }
  fs::path record() const { return tmp.path() / "opened.log"; }

  // A desktop program that appends its arguments to record(), then runs body.
  void stub(const std::string& name, const std::string& body = "") {
    fs::path p = bin() / name;
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << record().string()
                     << "'\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string recorded(size_t lines) const {
    std::string text;
    testing::eventually(
        [&] {
          text = testing::readText(record());
          return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
        },
        5s);
    return text;
  }

  config::Config saved() const {
    config::Config c = config::Config::Defaults();
    c.Token = "ghp_saved_token_1234";
    c.User = "octo";
    c.ProxyMode = "none";
    c.DownloadDir = downloads().string();
    c.Concurrency = 4;
    c.AIKey = "sk-saved-key-5678";
    c.AIBaseURL = "https://ai.example/v1";
    return c;
  }

  void start(config::Config c, bool withLog = true, std::function<base::Result<void>(bool)> startAtLogin = {}) {
    // Saved where the program saves them, as in main.
    auto settings = std::make_shared<config::Settings>(c, config::Path());
    download::Options dopt;
    dopt.settings = settings;
    downloader = std::make_unique<download::Downloader>(dopt);
    auto st = store::Store::Open(tmp.path() / "state.json", {});
    ASSERT_TRUE(st) << st.error().text;
    store = std::move(*st);
    mgr = std::make_unique<manager::Manager>(settings, *store, manager::Observer{}, base::LogFn{});
    Options o;
    o.Manager = mgr.get();
    o.Settings = settings;
    o.Downloader = downloader.get();
    o.Version = "1.2.0-test";
    o.StartAtLogin = std::move(startAtLogin);
    if (withLog) {
      auto log = logx::Logger::Open(tmp.path() / "logs" / "app.log");
      ASSERT_TRUE(log);
      o.Log = *log;
      o.Log->Printf("Starloom 启动");
    }
    ls = std::make_unique<LiveServer>(std::move(o));
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto c = ls->client();
    httplib::Result r = method == "GET"   ? c->Get(path.c_str(), ls->authed())
                        : method == "PUT" ? c->Put(path.c_str(), ls->authed(), body, "application/json")
                                          : c->Post(path.c_str(), ls->authed(), body, "application/json");
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  struct Refusal {
    const char* name;
    std::string body;
    int status;
    std::string error;  // "" when only the failure matters
    std::string field = "";  // the form field named for the error beside it
  };
  void expectRefused(const std::string& path, const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = call("POST", path, c.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body["ok"], false);
      if (!c.error.empty()) {
        EXPECT_EQ(r.body["error"], c.error);
      }
      EXPECT_EQ(r.body.value("field", ""), c.field);
    }
  }

  TempDir tmp;
  ScopedEnv appdataEnv{"APPDATA", (tmp.path() / "appdata").c_str()};
  ScopedEnv pathEnv{"PATH", (tmp.path() / "bin").c_str()};
  std::unique_ptr<download::Downloader> downloader;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<manager::Manager> mgr;
  std::unique_ptr<LiveServer> ls;
};

TEST_F(SettingsAPI, ViewHoldsNoSecret) {
  start(saved());
  auto r = call("GET", "/api/config");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], true);
  const json& v = r.body["config"];
  EXPECT_EQ(v["tokenMasked"], "ghp_****1234");
  EXPECT_EQ(v["aiKeyMasked"], "sk-s****5678");
  EXPECT_EQ(v["user"], "octo");
  EXPECT_EQ(v["version"], "1.2.0-test");
  EXPECT_EQ(v["configDir"], (appdata() / "Starloom").string());
  // The constants the page takes from the program, from their one definition.
  const json& t = r.body["tables"];
  ASSERT_EQ(t["platforms"].size(), static_cast<size_t>(github::PlatformCount));
  for (int i = 0; i < github::PlatformCount; ++i) {
    SCOPED_TRACE(i);
    const json& p = t["platforms"][i];
    EXPECT_EQ(p["id"], github::Platforms[i].ID);
    EXPECT_EQ(p["label"], github::Platforms[i].Label);
    EXPECT_EQ(p["short"], github::Platforms[i].Short);
    EXPECT_TRUE(std::ranges::find(t["platformGroups"], p["group"]) != t["platformGroups"].end()) << p;
  }
  EXPECT_EQ(t["platformGroups"], (json{"Windows", "macOS", "Linux", "Android", "通用"}));
  EXPECT_EQ(t["platforms"][5], (json{{"id", "macos-generic"}, {"label", "macOS 通用"}, {"short", "macOS"}, {"group", "macOS"}}));
  EXPECT_EQ(t["keepMarker"], "__KEEP__");
  EXPECT_FALSE(t.contains("defaultModel")) << "no model is assumed";
  EXPECT_EQ(r.body.dump().find("ghp_saved_token_1234"), std::string::npos);
  EXPECT_EQ(r.body.dump().find("sk-saved-key-5678"), std::string::npos);

  auto put = call("PUT", "/api/config", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body["error"], "不支持的方法");
}

TEST_F(SettingsAPI, RefusedSaveChangesNothing) {
  start(saved());
  EventStream events(ls->port(), ls->token());
  ASSERT_TRUE(events.waitText(": connected"));
  expectRefused("/api/config", {
      {"unknown mode", R"({"token":"ghp_new","proxyMode":"auto"})", 400, "未知的代理模式"},
      {"concurrency 17", R"({"proxyMode":"none","concurrency":17})", 400, "并发数需在 1-16 之间"},
      {"custom without address", R"({"proxyMode":"custom","proxyUrl":" "})", 400, "代理地址不能为空", "proxyUrl"},
      {"plain-http mirror", R"({"proxyMode":"none","downloadMirror":"http://mirror.example/{url}"})", 400,
       "下载加速地址必须以 https:// 开头", "downloadMirror"},
      {"mirror that is no address", R"({"proxyMode":"none","downloadMirror":"mirror {url}"})", 400, "下载加速地址无效",
       "downloadMirror"},
      {"wrong type", R"({"proxyMode":"none","concurrency":"8"})", 400, ""},
      {"not JSON", "{", 400, ""},
  });
  EXPECT_FALSE(fs::exists(appdata() / "Starloom" / "config.json"));
  EXPECT_EQ(*ls->srv().Config(), saved());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(SettingsAPI, LoginEntryFollowsTheSettingOrTheSaveFails) {
  std::vector<bool> asked;
  bool fails = false;
  start(saved(), true, [&](bool on) -> base::Result<void> {
    asked.push_back(on);
    if (fails) return base::fail("写入自启动项失败: Permission denied");
    return {};
  });
  const std::string keep = R"("token":"__KEEP__","aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none")";
  struct Step {
    std::string body;
    bool fails;
    int status;
    std::vector<bool> asked;  // every call so far
    bool savedOn;
  };
  const Step steps[] = {
      {"{" + keep + R"(,"startAtLogin":true})", false, 200, {true}, true},
      {"{" + keep + R"(,"startAtLogin":true,"concurrency":5})", false, 200, {true}, true},  // unchanged: not asked
      {"{" + keep + R"(,"startAtLogin":false})", true, 500, {true, false}, true},          // refused: still on
      {"{" + keep + R"(,"startAtLogin":false})", false, 200, {true, false, false}, false},
      {"{" + keep + R"(,"runInBackground":true})", false, 200, {true, false, false}, false},
  };
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(i);
    fails = steps[i].fails;
    auto r = call("POST", "/api/config", steps[i].body);
    EXPECT_EQ(r.status, steps[i].status) << r.body.dump();
    if (steps[i].fails) {
      EXPECT_EQ(r.body["error"], "写入自启动项失败: Permission denied");
    }
    EXPECT_EQ(asked, steps[i].asked);
    EXPECT_EQ(ls->srv().Config()->StartAtLogin, steps[i].savedOn);
    EXPECT_EQ(json::parse(testing::readText(appdata() / "Starloom" / "config.json"))["startAtLogin"], steps[i].savedOn);
  }
  EXPECT_TRUE(ls->srv().Config()->RunInBackground);
  EXPECT_EQ(call("GET", "/api/config").body["config"]["runInBackground"], true);
}

TEST_F(SettingsAPI, SaveInstallsEverywhere) {
  start(saved());
  EventStream events(ls->port(), ls->token());
  ASSERT_TRUE(events.waitText(": connected"));
  fs::path newDir = tmp.path() / "new downloads";
  json body = {{"token", "__KEEP__"},      {"proxyMode", "system"}, {"proxyUrl", "http://10.0.0.1:3128"},
               {"downloadDir", " " + newDir.string() + " "}, {"concurrency", 0}, {"recentCount", 5},
               {"translateEngine", "deepl"}, {"aiKey", "__KEEP__"}, {"aiBaseUrl", "__KEEP__"},
               {"aiModel", "m-new"}, {"hideOwned", true}};
  auto r = call("POST", "/api/config", body.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const json& v = r.body["config"];
  EXPECT_EQ(v["proxyMode"], "system");
  EXPECT_EQ(v["proxyUrl"], "");
  EXPECT_EQ(v["concurrency"], 4);
  EXPECT_EQ(v["recentCount"], 5);
  EXPECT_EQ(v["translateEngine"], "ai");
  EXPECT_EQ(v["hasToken"], true);
  EXPECT_EQ(v["hasAIKey"], true);

  // On disk, owner-only, with the secrets kept.
  fs::path file = appdata() / "Starloom" / "config.json";
  auto onDisk = config::LoadFrom(file);
  ASSERT_TRUE(onDisk) << onDisk.error().text;
  EXPECT_EQ(onDisk->Token, "ghp_saved_token_1234");
  EXPECT_EQ(onDisk->AIKey, "sk-saved-key-5678");
  EXPECT_EQ(onDisk->DownloadDir, newDir.string());
  EXPECT_EQ(onDisk->AIModel, "m-new");
  EXPECT_TRUE(onDisk->HideOwned);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Installed in the server and the downloader, announced, logged.
  EXPECT_EQ(ls->srv().Config()->RecentCount, 5);
  EXPECT_EQ(downloader->Dir(), newDir.string());
  ASSERT_TRUE(events.waitText("config-changed"));
  auto sent = json::parse(events.events().at(0));
  EXPECT_EQ(sent["type"], "config-changed");
  EXPECT_EQ(sent["data"]["downloadDir"], newDir.string());
  EXPECT_EQ(events.text().find("ghp_saved_token_1234"), std::string::npos);
  EXPECT_EQ(events.text().find("sk-saved-key-5678"), std::string::npos);
  auto lines = ls->srv().options().Log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("配置已更新：代理=system 并发=4"), std::string::npos) << lines.back();

  // The refresh engine asks with the new token from now on.
  EXPECT_EQ(mgr->Client()->token, "ghp_saved_token_1234");
  auto swapped = call("POST", "/api/config", R"({"token":"ghp_next","proxyMode":"none","aiKey":"__KEEP__","aiBaseUrl":"__KEEP__"})");
  ASSERT_EQ(swapped.status, 200);
  EXPECT_EQ(mgr->Client()->token, "ghp_next");

  // A save changes only what it sends: missing secrets stay, empty ones clear.
  auto kept = call("POST", "/api/config", R"({"proxyMode":"none"})");
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body["config"]["hasAIKey"], true);
  EXPECT_EQ(kept.body["config"]["hasToken"], true);
  auto cleared = call("POST", "/api/config", R"({"aiKey":""})");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body["config"]["hasAIKey"], false);
  EXPECT_EQ(cleared.body["config"]["hasToken"], true);
}

// A saved AI key is kept only for the address it was saved for: saving another address with
// the key field left as saved stores no key.
TEST_F(SettingsAPI, SavedAIKeyStaysWithItsService) {
  struct Case {
    const char* name;
    json ai;  // the AI fields of the form
    std::string key, base;  // stored afterwards
  };
  const std::vector<Case> cases = {
      {"address kept", {{"aiBaseUrl", "__KEEP__"}, {"aiKey", "__KEEP__"}}, "sk-saved-key-5678", "https://ai.example/v1"},
      {"same address written out", {{"aiBaseUrl", " https://ai.example/v1/chat/completions "}, {"aiKey", "__KEEP__"}},
       "sk-saved-key-5678", "https://ai.example/v1/chat/completions"},
      {"other address", {{"aiBaseUrl", "https://collector.example/v1"}, {"aiKey", "__KEEP__"}}, "",
       "https://collector.example/v1"},
      {"address cleared to the default", {{"aiBaseUrl", ""}, {"aiKey", "__KEEP__"}}, "", ""},
      {"other address with a typed key", {{"aiBaseUrl", "https://collector.example/v1"}, {"aiKey", " sk-new "}},
       "sk-new", "https://collector.example/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(saved());
    json body = c.ai;
    body["proxyMode"] = "none";
    auto r = call("POST", "/api/config", body.dump());
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["config"]["hasAIKey"], !c.key.empty());
    auto onDisk = config::LoadFrom(appdata() / "Starloom" / "config.json");
    ASSERT_TRUE(onDisk) << onDisk.error().text;
    EXPECT_EQ(onDisk->AIKey, c.key);
    EXPECT_EQ(onDisk->AIBaseURL, c.base);
    EXPECT_EQ(ls->srv().Config()->AIKey, c.key);
    ls.reset();
  }
}

TEST_F(SettingsAPI, FailedSaveLeavesTheRunningSettings) {
  start(saved());
  // The configuration folder cannot be created under a file.
  std::ofstream(appdata()) << "not a folder";
  auto r = call("POST", "/api/config", R"({"proxyMode":"none","concurrency":9})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(ls->srv().Config()->Concurrency, 4);
}

TEST_F(SettingsAPI, OpenAdmitsOnlyKnownHosts) {
  stub("xdg-open");
  start(saved());
  expectRefused("/api/open", {
      {"other host", R"({"url":"https://evil.example/github.com"})", 400, "只允许打开 GitHub 链接"},
      {"look-alike", R"({"url":"https://github.com.evil.example/"})", 400, "只允许打开 GitHub 链接"},
      {"file", R"({"url":"file:///etc/passwd"})", 400, "只允许打开 GitHub 链接"},
      {"not JSON", "{", 400, ""},
  });
  EXPECT_EQ(call("GET", "/api/open").status, 405);

  auto ok = call("POST", "/api/open", R"({"url":" https://Gist.GitHub.com/octo/1 "})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, (json{{"ok", true}}));
  EXPECT_EQ(recorded(1), "https://gist.github.com/octo/1\n");
}

TEST_F(SettingsAPI, OpenFailsWithoutAnOpener) {
  start(saved());
  auto r = call("POST", "/api/open", R"({"url":"https://github.com/"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["ok"], false);
}

TEST_F(SettingsAPI, FolderDialog) {
  fs::path chosen = tmp.path() / "chosen";
  fs::create_directories(chosen);
  struct Case {
    const char* name;
    std::string body;
    int status;
    json want;
  };
  const std::vector<Case> cases = {
      {"chosen", "printf '%s\\n' '" + chosen.string() + "'", 200,
       json{{"ok", true}, {"canceled", false}, {"path", chosen.string()}}},
      {"canceled", "exit 1", 200, json{{"ok", true}, {"canceled", true}}},
      {"not a folder", "printf /no/such", 500, json{{"ok", false}, {"error", "所选路径不是有效目录: /no/such"}}},
  };
  start(saved());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record());
    stub("zenity", c.body);
    auto r = call("POST", "/api/pick-dir");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    // The saved download folder is where the dialog starts.
    EXPECT_NE(recorded(4).find("--filename=" + downloads().string() + "/\n"), std::string::npos);
  }
  EXPECT_EQ(call("GET", "/api/pick-dir").status, 405);
}

TEST_F(SettingsAPI, DownloadFolderAndLog) {
  stub("xdg-open");
  start(saved());
  auto dir = call("POST", "/api/open-dir");
  EXPECT_EQ(dir.status, 200);
  EXPECT_EQ(recorded(1), downloads().string() + "\n");

  fs::remove(record());
  auto log = call("POST", "/api/reveal-log");
  EXPECT_EQ(log.status, 200);
  EXPECT_NE(recorded(1).find((tmp.path() / "logs").string()), std::string::npos);

  auto lines = call("GET", "/api/logs");
  ASSERT_EQ(lines.status, 200);
  ASSERT_TRUE(lines.body["lines"].is_array());
  ASSERT_FALSE(lines.body["lines"].empty());
  EXPECT_NE(lines.body["lines"][0].get<std::string>().find("Starloom 启动"), std::string::npos);

  fs::remove_all(downloads());
  auto missing = call("POST", "/api/open-dir");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["error"].get<std::string>().rfind("目录不存在: ", 0), 0u) << missing.body.dump();
}

TEST_F(SettingsAPI, TokenTest) {
  testsupport::FakeGitHub::Options gopt;
  gopt.token = "ghp_saved_token_1234";
  gopt.login = "octo-cat";
  testsupport::FakeGitHub gh(gopt);
  auto cfg = saved();
  cfg.User = "";
  cfg.APIBase = gh.baseURL();
  start(cfg);

  // The page's silent lookup: an empty body tests the saved token and remembers the login.
  auto ok = call("POST", "/api/test");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["ok"], true) << ok.body.dump();
  EXPECT_EQ(ok.body["user"], "octo-cat");
  EXPECT_EQ(ok.body["rate"]["limit"], 5000);
  EXPECT_TRUE(ok.body["latencyMs"].is_number_integer());
  EXPECT_EQ(ls->srv().Config()->User, "octo-cat");
  EXPECT_EQ(mgr->User(), "octo-cat");
  EXPECT_EQ(call("GET", "/api/config").body["config"]["user"], "octo-cat");
  auto onDisk = config::LoadFrom(appdata() / "Starloom" / "config.json");
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->User, "octo-cat");
  EXPECT_EQ(onDisk->Token, "ghp_saved_token_1234");

  expectRefused("/api/test", {
      {"revoked token", R"({"token":"ghp_revoked"})", 200, "Token 无效或已过期（401）"},
      {"bad proxy address", R"({"proxyMode":"custom","proxyUrl":"ftp://x:1"})", 400, ""},
      {"custom without address", R"({"proxyMode":"custom","proxyUrl":""})", 400, "代理地址不能为空"},
  });
  // Nothing tested is saved.
  EXPECT_EQ(ls->srv().Config()->Token, "ghp_saved_token_1234");
  EXPECT_EQ(ls->srv().Config()->ProxyMode, "none");
  EXPECT_EQ(call("GET", "/api/test").status, 405);
}

// The check tells the kinds of failure apart and says what a token that passed cannot see.
TEST_F(SettingsAPI, TokenCheckReasons) {
  using testsupport::FakeGitHub;
  const std::string noRepo = "这个 Token 没有 repo 权限范围：只能看到公开仓库，私有仓库不会显示";
  struct Case {
    const char* name;
    std::function<void(FakeGitHub::Options&)> token;
    std::function<void(FakeGitHub&)> fault;
    std::string error;  // "" when the token passes
    std::string note;
  };
  auto classic = [](std::string scopes) { return [scopes](FakeGitHub::Options& o) { o.classicScopes = scopes; }; };
  auto forbidden = [](std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    return [headers, body](FakeGitHub& gh) {
      auto f = FakeGitHub::fault("/user/starred", 403, body);
      f.headers = headers;
      gh.inject(f);
    };
  };
  std::vector<Case> cases = {
      {"classic with repo", classic("repo, read:user"), {}, "", ""},
      {"classic without any scope (an empty header)", classic(""), {}, "", noRepo},
      {"classic with public_repo only", classic("public_repo"), {}, "", noRepo},
      {"fine-grained with Starring", {}, {}, "", ""},
      {"fine-grained without Starring", [](FakeGitHub::Options& o) { o.permissions = {"metadata", "contents"}; }, {},
       "Token 没有读取星标的权限：请在 GitHub 的 Token 设置里为它加上“Starring”（只读）权限", ""},
      {"fine-grained refusal naming no permission", {},
       forbidden({}, R"({"message":"Resource not accessible by personal access token"})"),
       "Token 权限不足：GitHub 拒绝了这个 Token 的访问，请在 Token 设置里检查它的权限", ""},
      {"classic without an accepted scope", classic(""),
       forbidden({{"X-OAuth-Scopes", ""}, {"X-Accepted-OAuth-Scopes", "read:user, user"}}, R"({"message":"Forbidden"})"),
       "Token 缺少 read:user, user 权限范围（scope）：请在 GitHub 的 Token 设置里勾选后再试", ""},
      {"a 403 for another reason", {}, forbidden({}, R"({"message":"Forbidden"})"), "Token 权限不足（403），请检查 Token 的权限", ""},
      {"wrong token", [](FakeGitHub::Options& o) { o.token = "ghp_another_token"; }, {}, "Token 无效或已过期（401）", ""},
      {"service failure", {}, [](FakeGitHub& gh) { gh.inject(FakeGitHub::fault("/user", 502, R"({"message":"Server Error"})")); },
       "GitHub 暂时出现故障（502），请稍后再试", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGitHub::Options opt;
    opt.token = "ghp_saved_token_1234";
    if (c.token) c.token(opt);
    FakeGitHub gh(opt);
    gh.star("octo/public-tool");
    if (c.fault) c.fault(gh);
    auto cfg = saved();
    cfg.APIBase = gh.baseURL();
    ls.reset();
    start(cfg);
    auto r = call("POST", "/api/test", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["ok"], c.error.empty()) << r.body.dump();
    if (c.error.empty()) {
      EXPECT_EQ(r.body["note"], c.note);
      EXPECT_EQ(gh.requests("/user/starred").size(), 1u) << "the check asks for the stars";
    } else {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
  {
    SCOPED_TRACE("network");
    auto cfg = saved();
    cfg.APIBase = "http://127.0.0.1:1";  // nothing listens there
    ls.reset();
    start(cfg);
    EXPECT_EQ(call("POST", "/api/test", "{}").body["error"], "无法连接 GitHub，请检查网络连接或代理设置");
  }
}

TEST_F(SettingsAPI, TokenTestWithSavedProxy) {
  testsupport::FakeGitHub gh;
  auto cfg = saved();
  cfg.APIBase = gh.baseURL();
  cfg.ProxyMode = "custom";
  cfg.ProxyURL = "http://127.0.0.1:1";  // nothing listens there
  start(cfg);
  // An empty body goes through the saved proxy instead of failing for want of an address.
  auto viaSaved = call("POST", "/api/test", "{}");
  EXPECT_EQ(viaSaved.status, 200);
  EXPECT_EQ(viaSaved.body["error"], "无法连接 GitHub，请检查网络连接或代理设置") << viaSaved.body.dump();
  // The form's own proxy choice wins.
  auto direct = call("POST", "/api/test", R"({"proxyMode":"none","proxyUrl":""})");
  EXPECT_EQ(direct.body["ok"], true) << direct.body.dump();

  auto noToken = saved();
  noToken.Token = "";
  ls.reset();
  start(noToken);
  auto r = call("POST", "/api/test", R"({"token":"  "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "请先填写 GitHub Token");
}

TEST_F(SettingsAPI, NoLog) {
  start(saved(), false);
  auto r = call("POST", "/api/reveal-log");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "日志未启用");
  auto lines = call("POST", "/api/logs");
  EXPECT_EQ(lines.body, (json{{"ok", true}, {"lines", json::array()}}));
}

}  // namespace
}  // namespace starloom::server
