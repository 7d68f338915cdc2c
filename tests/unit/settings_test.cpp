#include "server/settings.h"

#include <gtest/gtest.h>

#include "github/records.h"
#include "translate/translate.h"

namespace starloom::server {
namespace {

using config::Config;

Config saved() {
  Config c;
  c.Token = "ghp_saved_token_1234";
  c.User = "octo";
  c.ProxyMode = "custom";
  c.ProxyURL = "http://127.0.0.1:8080";
  c.DownloadDir = "/saved/downloads";
  c.Concurrency = 4;
  c.RecentCount = 2;
  c.HideOwned = true;
  c.TranslateEngine = "browser";
  c.AIBaseURL = "https://ai.saved/v1";
  c.AIKey = "sk-saved-key-5678";
  c.AIModel = "m-saved";
  return c;
}

configPayload payload(const char* body) {
  return nlohmann::json::parse(body).get<configPayload>();
}

TEST(SettingsSave, Rules) {
  struct Case {
    const char* name;
    const char* body;
    std::string wantErr;
    std::function<void(Config&)> change;  // applied to saved() to give the expected record
  };
  const std::vector<Case> cases = {
      {"a sign-in form changes only the token", R"({"token":"ghp_new"})", "", [](Config& c) { c.Token = "ghp_new"; }},
      {"an empty body changes nothing", "{}", "", [](Config&) {}},
      {"an address without a mode keeps the mode", R"({"proxyUrl":" http://10.0.0.2:3128 "})", "",
       [](Config& c) { c.ProxyURL = "http://10.0.0.2:3128"; }},
      {"a new AI address without a key drops the saved key", R"({"aiBaseUrl":"https://other.example/v1"})", "",
       [](Config& c) { c.AIBaseURL = "https://other.example/v1"; c.AIKey = ""; }},
      {"unknown mode", R"({"proxyMode":"auto"})", "未知的代理模式", nullptr},
      {"mode compared exactly", R"({"proxyMode":" none"})", "未知的代理模式", nullptr},
      {"keep markers keep both secrets", R"({"token":"__KEEP__","aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none"})", "",
       [](Config& c) { c.ProxyMode = "none"; c.ProxyURL = ""; }},
      {"missing AI key and base keep them", R"({"proxyMode":"custom","proxyUrl":"http://127.0.0.1:8080"})", "",
       [](Config&) {}},
      {"empty AI key and base clear them", R"({"aiKey":"","aiBaseUrl":""})", "",
       [](Config& c) { c.AIKey = ""; c.AIBaseURL = ""; }},
      {"new secrets are trimmed", R"({"token":" ghp_new ","aiKey":" sk-new ","aiBaseUrl":" https://b/v1 ","proxyMode":"system"})", "",
       [](Config& c) {
         c.Token = "ghp_new"; c.AIKey = "sk-new"; c.AIBaseURL = "https://b/v1";
         c.ProxyMode = "system"; c.ProxyURL = "";
       }},
      {"blank token clears it", R"({"token":"   ","aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none"})", "",
       [](Config& c) { c.Token = ""; c.ProxyMode = "none"; c.ProxyURL = ""; }},
      {"keep marker is case-sensitive", R"({"token":"__keep__","aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none"})", "",
       [](Config& c) { c.Token = "__keep__"; c.ProxyMode = "none"; c.ProxyURL = ""; }},
      {"concurrency 0 keeps the saved value", R"({"concurrency":0,"recentCount":0,"aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none"})", "",
       [](Config& c) { c.ProxyMode = "none"; c.ProxyURL = ""; }},
      {"concurrency 17 is refused", R"({"concurrency":17,"proxyMode":"none"})", "并发数需在 1-16 之间", nullptr},
      {"recent count 6 is refused", R"({"recentCount":6,"proxyMode":"none"})", "最近版本数需在 1-5 之间", nullptr},
      {"numbers in range replace", R"({"concurrency":16,"recentCount":5,"aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none"})", "",
       [](Config& c) { c.Concurrency = 16; c.RecentCount = 5; c.ProxyMode = "none"; c.ProxyURL = ""; }},
      {"unknown engine ignored", R"({"translateEngine":"deepl","aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none"})", "",
       [](Config& c) { c.ProxyMode = "none"; c.ProxyURL = ""; }},
      {"engine trimmed", R"({"translateEngine":" ai ","aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none"})", "",
       [](Config& c) { c.TranslateEngine = "ai"; c.ProxyMode = "none"; c.ProxyURL = ""; }},
      {"system mode drops the proxy address", R"({"proxyMode":"system","proxyUrl":"http://10.0.0.1:3128","aiKey":"__KEEP__","aiBaseUrl":"__KEEP__"})", "",
       [](Config& c) { c.ProxyMode = "system"; c.ProxyURL = ""; }},
      {"custom mode keeps a trimmed address", R"({"proxyMode":"custom","proxyUrl":" socks5://10.0.0.1:1080 ","aiKey":"__KEEP__","aiBaseUrl":"__KEEP__"})", "",
       [](Config& c) { c.ProxyURL = "socks5://10.0.0.1:1080"; }},
      {"custom mode needs an address", R"({"proxyMode":"custom"})", "代理地址不能为空", nullptr},
      {"folder, model and flag", R"({"downloadDir":" /new ","aiModel":" m-2 ","hideOwned":false,"aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none"})", "",
       [](Config& c) {
         c.DownloadDir = "/new"; c.AIModel = "m-2"; c.HideOwned = false; c.ProxyMode = "none"; c.ProxyURL = "";
       }},
      {"watching settings replace", R"({"autoRefreshHours":0,"notify":true,"includePrereleases":true,"aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none"})", "",
       [](Config& c) {
         c.AutoRefreshHours = 0; c.Notify = true; c.IncludePrereleases = true; c.ProxyMode = "none"; c.ProxyURL = "";
       }},
      {"background settings replace", R"({"runInBackground":true,"startAtLogin":true,"aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none"})", "",
       [](Config& c) { c.RunInBackground = true; c.StartAtLogin = true; c.ProxyMode = "none"; c.ProxyURL = ""; }},
      {"a mirror address is kept trimmed", R"({"downloadMirror":" https://m.example/{url} ","proxyMode":"none"})", "",
       [](Config& c) { c.DownloadMirror = "https://m.example/{url}"; c.ProxyMode = "none"; c.ProxyURL = ""; }},
      {"connections replace; none keeps them", R"({"downloadConnections":8,"proxyMode":"none"})", "",
       [](Config& c) { c.DownloadConnections = 8; c.ProxyMode = "none"; c.ProxyURL = ""; }},
      {"seventeen connections are refused", R"({"downloadConnections":17,"proxyMode":"none"})",
       "下载连接数需在 1-16 之间", nullptr},
      {"a plain-http mirror is refused", R"({"downloadMirror":"http://m.example/","proxyMode":"none"})",
       "下载加速地址必须以 https:// 开头", nullptr},
      {"an interval not offered is refused", R"({"autoRefreshHours":2,"proxyMode":"none"})", "自动检查间隔需为 0、1、3、6、12 或 24 小时", nullptr},
      {"blank folder and model keep the saved ones", R"({"downloadDir":"  ","aiModel":" ","aiKey":"__KEEP__","aiBaseUrl":"__KEEP__","proxyMode":"none"})", "",
       [](Config& c) { c.ProxyMode = "none"; c.ProxyURL = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = applyConfigSave(saved(), payload(c.body));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    Config want = saved();
    c.change(want);
    EXPECT_EQ(*got, want);
  }
}

TEST(SettingsSave, PayloadOfTheWrongType) {
  auto j = nlohmann::json::parse(R"({"concurrency":"8"})");
  configPayload p;
  EXPECT_THROW(j.get_to(p), nlohmann::json::exception);
}

TEST(SettingsTokenTest, Overlay) {
  struct Case {
    const char* name;
    const char* body;
    std::string token, mode, url;
  };
  const std::vector<Case> cases = {
      {"empty body tests the saved settings", "{}", "ghp_saved_token_1234", "custom", "http://127.0.0.1:8080"},
      {"keep marker", R"({"token":"__KEEP__"})", "ghp_saved_token_1234", "custom", "http://127.0.0.1:8080"},
      {"new token trimmed", R"({"token":" ghp_other "})", "ghp_other", "custom", "http://127.0.0.1:8080"},
      {"form with mode none", R"({"proxyMode":"none","proxyUrl":"http://1.2.3.4:5"})", "ghp_saved_token_1234", "none", ""},
      {"form with an empty address", R"({"proxyMode":"custom","proxyUrl":""})", "ghp_saved_token_1234", "custom", ""},
      {"address without mode keeps the saved mode", R"({"proxyUrl":" http://1.2.3.4:5 "})", "ghp_saved_token_1234", "custom",
       "http://1.2.3.4:5"},
      {"unknown mode taken as it is", R"({"proxyMode":"auto","proxyUrl":"http://1.2.3.4:5"})", "ghp_saved_token_1234", "auto", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = applyTestOverlay(saved(), payload(c.body));
    EXPECT_EQ(got.Token, c.token);
    EXPECT_EQ(got.ProxyMode, c.mode);
    EXPECT_EQ(got.ProxyURL, c.url);
  }
}

TEST(SettingsAIOverlay, KeepAndReplace) {
  Config c = overlayAI(saved(), "__KEEP__", "__KEEP__", "");
  EXPECT_EQ(translatorSignature(c), "https://ai.saved/v1|sk-saved-key-5678|m-saved");
  c = overlayAI(saved(), "", " sk-typed ", " m-typed ");
  EXPECT_EQ(translatorSignature(c), "https://ai.saved/v1|sk-typed|m-typed");
  c = overlayAI(saved(), " https://other/v1/ ", "  ", "");
  EXPECT_EQ(c.AIBaseURL, "https://other/v1/");
  EXPECT_EQ(c.AIKey, "");  // blanks clear the key for this request
  Config none;
  none.AIKey = " k ";
  EXPECT_EQ(translatorSignature(none), std::string(config::DefaultBaseURL) + "|k|");
}

TEST(SettingsView, NeverHoldsASecret) {
  Config c = saved();
  c.AIBaseURL = "https://ai.saved/v1/Chat/Completions/";
  auto v = configView(c, "octo", "/cfg", "1.2.0");
  ASSERT_EQ(v.size(), 25u);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tokenMasked", "hasToken", "proxyMode", "proxyUrl", "downloadDir",
                                            "concurrency", "recentCount", "hideOwned", "autoRefreshHours",
                                            "notify", "includePrereleases", "runInBackground", "startAtLogin", "downloadMirror", "downloadConnections", "translateEngine", "aiKeyMasked", "hasAIKey", "aiModel", "aiBaseUrl", "aiEndpoint", "user",
                                            "configDir", "version", "homeUrl"}));
  std::string text = v.dump();
  EXPECT_EQ(text.find("ghp_saved_token_1234"), std::string::npos);
  EXPECT_EQ(text.find("sk-saved-key-5678"), std::string::npos);
  EXPECT_EQ(v["tokenMasked"], "ghp_****1234");
  EXPECT_EQ(v["aiKeyMasked"], "sk-s****5678");
  EXPECT_EQ(v["hasToken"], true);
  EXPECT_EQ(v["hasAIKey"], true);
  EXPECT_EQ(v["aiBaseUrl"], "https://ai.saved/v1");
  EXPECT_EQ(v["aiEndpoint"], "https://ai.saved/v1/chat/completions");
  EXPECT_EQ(v["user"], "octo");
  EXPECT_EQ(v["configDir"], "/cfg");
  EXPECT_EQ(v["version"], "1.2.0");
  EXPECT_EQ(v["homeUrl"], std::string(homeURL()));

  Config empty;
  auto e = configView(empty, "", "/cfg", "v");
  EXPECT_EQ(e["hasToken"], false);
  EXPECT_EQ(e["hasAIKey"], false);
  EXPECT_EQ(e["aiBaseUrl"], config::DefaultBaseURL);
}

TEST(SafeExternalURL, AllowList) {
  struct Case {
    const char* name;
    const char* url;
    const char* home;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"web host", "https://github.com/octo/repo", "", "https://github.com/octo/repo"},
      {"subdomain of the web host", "https://gist.github.com/x", "", "https://gist.github.com/x"},
      {"user content", "https://raw.githubusercontent.com/o/r/main/a.png", "", "https://raw.githubusercontent.com/o/r/main/a.png"},
      {"user content apex", "http://githubusercontent.com/", "", "http://githubusercontent.com/"},
      {"scheme and host in any case, port ignored", " HTTPS://GitHub.COM:8443/a ", "", "https://github.com:8443/a"},
      {"look-alike host", "https://evilgithub.com/", "", std::nullopt},
      {"web host as a prefix", "https://github.com.evil.example/", "", std::nullopt},
      {"user name that reads like the host", "https://github.com@evil.example/", "", std::nullopt},
      {"backslash before the user name", "https://evil.example\\@github.com/", "", std::nullopt},
      {"backslash in the path", "https://github.com/o/r\\..\\x", "", std::nullopt},
      {"other scheme", "ftp://github.com/x", "", std::nullopt},
      {"script", "javascript:alert(1)//github.com", "", std::nullopt},
      {"file", "file:///etc/passwd", "", std::nullopt},
      {"no scheme", "github.com/octo", "", std::nullopt},
      {"empty", "  ", "", std::nullopt},
      {"home host", "https://starloom.example/about", "https://starloom.example", "https://starloom.example/about"},
      {"home host with www", "https://www.starloom.example/", "https://starloom.example/", "https://www.starloom.example/"},
      {"other subdomain of home", "https://docs.starloom.example/", "https://starloom.example/", std::nullopt},
      {"no home configured admits nothing more", "https://starloom.example/", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeExternalURL(c.url, c.home), c.want);
  }
}

}  // namespace
}  // namespace starloom::server
