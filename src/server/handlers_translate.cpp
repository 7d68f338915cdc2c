// Translation endpoints: translate with the saved settings, test typed settings, list a
// service's models. One shared client is kept for the saved settings so that its cache
// outlives requests; it is rebuilt when base, key or model change.
#include <chrono>
#include <memory>
#include <mutex>

#include "base/built_for.h"
#include "base/strings.h"
#include "logx/logx.h"
#include "net/settings_client.h"
#include "server/events.h"
#include "server/requests.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/settings.h"
#include "translate/translate.h"

namespace starloom::server {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* sampleText =
    "Fixed a crash when opening large files, and improved release notes rendering.";

// The shared client of one server, for the signature and connection settings it was built
// from (the signature holds the key: never logged).
struct Translator {
  base::BuiltFor<std::pair<std::string, net::ClientOptions>, translate::Client> tr;

  std::shared_ptr<translate::Client> get(const Server& s);
};

std::shared_ptr<translate::Client> newClient(const config::Config& cfg, std::chrono::milliseconds limit) {
  return translate::Client::New(net::clientFor(cfg, limit), cfg.EffectiveAIBaseURL(), cfg.EffectiveAIKey(),
                                cfg.AIModel);
}

std::shared_ptr<translate::Client> Translator::get(const Server& s) {
  config::Snapshot cfg = s.Config();
  const auto limit = aiLimits().sharedClient;
  return tr.get(cfg.generation, {translatorSignature(*cfg), net::optionsFor(*cfg, limit)},
                [&] { return newClient(*cfg, limit); });
}

void handleTranslate(Server& s, Translator& t, const translateRequest& body, Response& res) {
  std::string text = base::trimmed(body.text);
  if (text.empty()) return writeError(res, 400, "待翻译内容为空");

  auto ctx = base::Context::withTimeout(base::Context::background(), aiLimits().translate);
  auto client = t.get(s);
  auto out = client->Translate(ctx, text);
  if (!out) {
    if (const auto& log = s.options().Log) log->Errorf("翻译失败: {}", out.error().text);
    PageFailure f = pageFailure(out.error(), Failure::Translation);
    return writeJSON(res, 200, nlohmann::ordered_json{{"ok", false}, {"error", f.text}, {"fix", f.fix}});
  }
  writeJSON(res, 200, nlohmann::ordered_json{
                          {"ok", true}, {"text", out->text}, {"cached", out->cached}, {"model", client->Model()}});
}

// An unreadable body tests the saved settings.
void handleTranslateTest(Server& s, const aiRequest& body, Response& res) {
  config::Config cfg = overlayAI(*s.Config(), body.aiBaseUrl, body.aiKey, body.aiModel);

  auto limit = aiLimits().test;
  auto ctx = base::Context::withTimeout(base::Context::background(), limit);
  auto client = newClient(cfg, limit);
  auto started = Clock::now();
  auto out = client->Translate(ctx, sampleText);
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (!out) {
    PageFailure f = pageFailure(out.error(), Failure::Translation);
    return writeJSON(res, 200, nlohmann::ordered_json{{"ok", false}, {"error", f.text}, {"fix", f.fix}});
  }
  writeJSON(res, 200, nlohmann::ordered_json{
                          {"ok", true}, {"sample", out->text}, {"model", client->Model()}, {"latencyMs", latency}});
}

// A GET lists the saved service's models; a POST those of the typed base and key.
void handleAIModels(Server& s, const aiRequest& body, Response& res) {
  config::Config cfg = overlayAI(*s.Config(), body.aiBaseUrl, body.aiKey, "");

  auto limit = aiLimits().models;
  auto ctx = base::Context::withTimeout(base::Context::background(), limit);
  auto client = newClient(cfg, limit);
  auto models = client->ListModels(ctx);
  if (!models) {
    return writeJSON(res, 200, nlohmann::ordered_json{
                                   {"ok", false}, {"error", pageText(models.error(), Failure::Translation)}, {"baseUrl", client->BaseURL()}});
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}, {"models", *models}, {"baseUrl", client->BaseURL()}});
}

}  // namespace

AILimits& aiLimits() {
  static AILimits limits;
  return limits;
}

void addTranslateRoutes(Server& s) {
  auto t = std::make_shared<Translator>();
  s.Post<translateRequest>("/api/translate", Guard::Token,
                           [&s, t](translateRequest b, Response& res) { handleTranslate(s, *t, b, res); });
  s.Post<Lenient<aiRequest>>("/api/translate/test", Guard::Token,
                             [&s](Lenient<aiRequest> b, Response& res) { handleTranslateTest(s, b.value, res); });
  s.Get("/api/ai/models", Guard::Token, [&s](const Request&, Response& res) { handleAIModels(s, aiRequest{}, res); });
  s.Post<Lenient<aiRequest>>("/api/ai/models", Guard::Token,
                             [&s](Lenient<aiRequest> b, Response& res) { handleAIModels(s, b.value, res); });
}

}  // namespace starloom::server
