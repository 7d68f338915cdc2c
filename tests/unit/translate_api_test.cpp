// The translation endpoints against the fake chat-completions service.
#include <gtest/gtest.h>

#include "logx/logx.h"
#include "server/settings.h"
#include "support/fake_ai.h"
#include "support/settings.h"
#include "support/live_server.h"
#include "support/tempdir.h"

namespace starloom::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAI;
using testsupport::LiveServer;

struct Reply {
  int status = 0;
  json body;
};

class TranslateAPI : public ::testing::Test {
 protected:
  void SetUp() override { aiLimits() = AILimits{}; }
  void TearDown() override { aiLimits() = AILimits{}; }

  config::Config saved(std::string key = "sk-saved") {
    config::Config c;
    c.AIBaseURL = ai.baseURL();
    c.AIKey = std::move(key);
    c.AIModel = "m-saved";
    return c;
  }
  void start(config::Config c) {
    Options o;
    o.Settings = testsupport::memorySettings(std::move(c));
    auto log = logx::Logger::Open(tmp.path() / "app.log");
    ASSERT_TRUE(log);
    o.Log = *log;
    ls = std::make_unique<LiveServer>(std::move(o));
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto c = ls->client();
    c->set_read_timeout(20, 0);
    httplib::Result r = method == "GET"   ? c->Get(path.c_str(), ls->authed())
                        : method == "PUT" ? c->Put(path.c_str(), ls->authed(), body, "application/json")
                                          : c->Post(path.c_str(), ls->authed(), body, "application/json");
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  Reply translate(const std::string& text) { return call("POST", "/api/translate", json{{"text", text}}.dump()); }

  FakeAI ai;
  testing::TempDir tmp;
  std::unique_ptr<LiveServer> ls;
};

TEST_F(TranslateAPI, RequestChecks) {
  start(saved(""));
  struct Case {
    const char* name;
    std::string method, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", "", 405, "仅支持 POST"},
      {"no body", "POST", "", 400, "待翻译内容为空"},
      {"blank text", "POST", R"({"text":" \n "})", 400, "待翻译内容为空"},
      {"no key saved", "POST", R"({"text":"hello"})", 200, "请先在设置中填写翻译 API Key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, "/api/translate", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["ok"], false);
    EXPECT_EQ(r.body["error"], c.error);
  }
  auto bad = call("POST", "/api/translate", "{oops");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.body["error"].get<std::string>().empty());
  EXPECT_EQ(ai.chatCount(), 0);
}

TEST_F(TranslateAPI, SharedClientCachesUntilTheSettingsChange) {
  start(saved());
  auto first = translate("Fixed a crash.");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, (json{{"ok", true}, {"text", "ZH<Fixed a crash.>"}, {"cached", false}, {"model", "m-saved"}}));
  auto again = translate("  Fixed a crash.  ");
  EXPECT_EQ(again.body["cached"], true);
  EXPECT_EQ(ai.chatCount(), 1);

  // A setting outside the signature keeps the client and its cache.
  config::Config cfg = *ls->srv().Config();
  cfg.Concurrency = 3;
  testsupport::replaceSettings(ls->srv().settings(), cfg);
  EXPECT_EQ(translate("Fixed a crash.").body["cached"], true);

  struct Change {
    const char* name;
    std::function<void(config::Config&)> apply;
    std::string model;
  };
  const std::vector<Change> changes = {
      {"key", [](config::Config& c) { c.AIKey = "sk-other"; }, "m-saved"},
      {"model", [](config::Config& c) { c.AIModel = "m-2"; }, "m-2"},
      {"base", [&](config::Config& c) { c.AIBaseURL = ai.baseURL() + "/chat/completions"; }, "m-2"},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    int before = ai.chatCount();
    config::Config c = *ls->srv().Config();
    ch.apply(c);
    testsupport::replaceSettings(ls->srv().settings(), c);
    auto r = translate("Fixed a crash.");
    EXPECT_EQ(r.body["cached"], false);
    EXPECT_EQ(r.body["model"], ch.model);
    EXPECT_EQ(ai.chatCount(), before + 1);
  }
  EXPECT_EQ(ai.requests().back().authorization, "Bearer sk-other");
}

TEST_F(TranslateAPI, FailuresInWordsForThePage) {
  start(saved());
  std::string fiveChunks;
  for (int i = 0; i < 5; ++i) fiveChunks += (i ? "\n\n" : "") + std::string(1000, char('a' + i));
  struct Case {
    const char* name;
    FakeAI::ChatScript script;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"401",
       [](int, const std::string&) { return std::optional(FakeAI::Reply{401, R"({"error":{"message":"bad key"}})"}); },
       "one", "翻译 Key 无效或无权限（401），请在设置中更换"},
      {"403", [](int, const std::string&) { return std::optional(FakeAI::Reply{403, ""}); }, "two",
       "翻译 Key 无效或无权限（403），请在设置中更换"},
      {"429 in chunk 3 of 5",
       [](int n, const std::string&) {
         return n == 3 ? std::optional(FakeAI::Reply{429, "Rate limit reached"}) : std::nullopt;
       },
       fiveChunks, "翻译服务返回状态 429: Rate limit reached"},
      {"empty choices", [](int, const std::string&) { return std::optional(FakeAI::Reply{200, R"({"choices":[]})"}); },
       "three", "翻译服务没有返回内容"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai.onChat([script = c.script, base = ai.chatCount()](int n, const std::string& content) {
      return script(n - base, content);
    });
    auto r = translate(c.text);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["ok"], false);
    EXPECT_EQ(r.body["error"], c.error);
  }
  // Each failure is logged with the client's own words.
  auto lines = ls->srv().options().Log->Lines();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("翻译失败: 第 3/5 段翻译失败: 翻译服务返回状态 429: Rate limit reached"), std::string::npos) << all;
}

TEST_F(TranslateAPI, WithoutAModelNothingIsSentAndThePageIsLedToTheField) {
  config::Config c = saved();
  c.AIModel = "";
  start(c);
  const std::string words = "还没有选择翻译模型：请在「设置 → 内容翻译」中填写模型名称，或点「获取模型」从服务商的列表中选择";
  auto r = translate("Fixed a crash.");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["error"], words);
  EXPECT_EQ(r.body["fix"], "aiModel");
  // The settings' test with a typed model works; without one it is refused the same way.
  auto typed = call("POST", "/api/translate/test", json{{"aiModel", "m-typed"}}.dump());
  EXPECT_EQ(typed.body["ok"], true) << typed.body;
  EXPECT_EQ(typed.body["model"], "m-typed");
  const int sent = ai.chatCount();
  auto untyped = call("POST", "/api/translate/test", "{}");
  EXPECT_EQ(untyped.body["error"], words);
  EXPECT_EQ(ai.chatCount(), sent) << "nothing sent without a model";
}

TEST_F(TranslateAPI, DeadlineBecomesATimeoutMessage) {
  aiLimits().translate = 300ms;
  start(saved());
  ai.onChat([](int, const std::string&) { return FakeAI::Reply{200, FakeAI::chatReply("late"), 10s}; });
  auto started = std::chrono::steady_clock::now();
  auto r = translate("slow");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["error"], "翻译超时，请稍后重试");
}

TEST_F(TranslateAPI, TestUsesTypedSettingsWithoutSavingThem) {
  ai.requireKey("sk-saved");
  start(saved());
  auto r = call("POST", "/api/translate/test", R"({"aiKey":"__KEEP__","aiBaseUrl":"","aiModel":" m-typed "})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], true) << r.body.dump();
  EXPECT_EQ(r.body["sample"],
            FakeAI::translated("Fixed a crash when opening large files, and improved release notes rendering."));
  EXPECT_EQ(r.body["model"], "m-typed");
  EXPECT_TRUE(r.body["latencyMs"].is_number_integer());
  EXPECT_EQ(ai.requests().back().json["model"], "m-typed");
  EXPECT_EQ(ls->srv().Config()->AIModel, "m-saved");

  // A test never fills the shared client's cache, and is never answered from it.
  auto again = call("POST", "/api/translate/test", R"({"aiKey":"__KEEP__"})");
  EXPECT_EQ(again.body["ok"], true);
  EXPECT_EQ(ai.chatCount(), 2);

  auto wrong = call("POST", "/api/translate/test", R"({"aiKey":"sk-typo"})");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body["error"], "翻译 Key 无效或无权限（401），请在设置中更换");
  auto unreadable = call("POST", "/api/translate/test", "{not json");
  EXPECT_EQ(unreadable.body["ok"], true);  // an unreadable body tests the saved settings
  EXPECT_EQ(call("GET", "/api/translate/test").status, 405);
  EXPECT_EQ(call("GET", "/api/translate/test").body["error"], "仅支持 POST");
}

// The saved key goes only to the address it was saved for: a typed address that is not the
// saved one, normalised, gets the key only when it is typed again.
TEST_F(TranslateAPI, SavedKeyStaysWithItsService) {
  FakeAI other;
  start(saved());
  struct Case {
    const char* name;
    std::string aiBaseUrl, aiKey;
    bool toSaved;       // the request goes to the saved service (else to the other one)
    std::string auth;   // Authorization received; "" when no request may arrive at all
  };
  const std::vector<Case> cases = {
      {"keep marker, no address", "", "__KEEP__", true, "Bearer sk-saved"},
      {"keep marker, address kept", "__KEEP__", "__KEEP__", true, "Bearer sk-saved"},
      {"empty key, same address written out", " " + ai.baseURL() + "/chat/completions/ ", "", true, "Bearer sk-saved"},
      {"keep marker, same address with /models", ai.baseURL() + "/models", "__KEEP__", true, "Bearer sk-saved"},
      {"keep marker, other address", other.baseURL(), "__KEEP__", false, ""},
      {"empty key, other address", other.baseURL() + "/", "", false, ""},
      {"keep marker, same service under another name", "http://localhost:" + std::to_string(ai.port()) + "/v1",
       "__KEEP__", true, ""},
      {"typed key, other address", other.baseURL(), "sk-typed", false, "Bearer sk-typed"},
  };
  for (const char* path : {"/api/translate/test", "/api/ai/models"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      size_t before = ai.requests().size(), beforeOther = other.requests().size();
      auto r = call("POST", path, json{{"aiBaseUrl", c.aiBaseUrl}, {"aiKey", c.aiKey}}.dump());
      ASSERT_EQ(r.status, 200);
      auto got = c.toSaved ? ai.requests() : other.requests();
      size_t gotBefore = c.toSaved ? before : beforeOther;
      if (c.auth.empty()) {
        // Without a key the client refuses before asking anyone.
        EXPECT_EQ(r.body["ok"], false);
        EXPECT_EQ(r.body["error"], "请先在设置中填写翻译 API Key");
        EXPECT_EQ(ai.requests().size(), before);
        EXPECT_EQ(other.requests().size(), beforeOther);
        continue;
      }
      EXPECT_EQ(r.body["ok"], true) << r.body.dump();
      ASSERT_EQ(got.size(), gotBefore + 1);
      EXPECT_EQ(got.back().authorization, c.auth);
      EXPECT_EQ((c.toSaved ? other.requests().size() : ai.requests().size()), c.toSaved ? beforeOther : before);
    }
  }
  for (const auto& r : other.requests()) EXPECT_EQ(r.authorization.find("sk-saved"), std::string::npos);
}

TEST_F(TranslateAPI, ModelListing) {
  ai.requireKey("sk-saved");
  ai.setModels({200, R"({"data":[{"id":"zeta"},{"id":" alpha "},{"id":"zeta"}]})"});
  auto cfg = saved();
  cfg.AIBaseURL = ai.baseURL() + "/Chat/Completions/";
  start(cfg);

  auto got = call("GET", "/api/ai/models");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, (json{{"ok", true}, {"models", {"alpha", "zeta"}}, {"baseUrl", ai.baseURL()}}));

  auto typed = call("POST", "/api/ai/models", json{{"aiBaseUrl", "http://127.0.0.1:1/v1/models"}, {"aiKey", "sk-typed"}}.dump());
  EXPECT_EQ(typed.body["ok"], false);
  EXPECT_EQ(typed.body["baseUrl"], "http://127.0.0.1:1/v1");
  EXPECT_EQ(typed.body["error"].get<std::string>().rfind("请求模型列表失败: ", 0), 0u) << typed.body.dump();

  auto denied = call("POST", "/api/ai/models", R"({"aiKey":"sk-typo"})");
  EXPECT_EQ(denied.body["error"], "翻译 Key 无效或无权限（401），请在设置中更换");
  EXPECT_EQ(denied.body["baseUrl"], ai.baseURL());

  auto put = call("PUT", "/api/ai/models", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body["error"], "仅支持 GET/POST");
}

}  // namespace
}  // namespace starloom::server
