// Settings and desktop-action endpoints: the settings view and its save, the folder dialog,
// opening admitted links and the download folder, showing the log file and its tail.
//
// Every change goes through the settings service, which takes the turns; the running parts
// read it themselves.
#include <chrono>
#include <memory>

#include "download/downloader.h"
#include "logx/logx.h"
#include "manager/manager.h"
#include "manager/schedule.h"
#include "server/events.h"
#include "server/hub.h"
#include "server/requests.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/settings.h"
#include "service/connection.h"
#include "window/pickdir.h"
#include "window/window.h"

namespace starloom::server {

namespace {

constexpr std::chrono::seconds testLimit{35};

std::string knownUser(const Server& s, const config::Config& cfg) {
  if (auto* m = s.options().Manager) return m->User();
  return cfg.User;
}

nlohmann::ordered_json view(const Server& s) {
  config::Snapshot cfg = s.Config();
  return configView(*cfg, knownUser(s, *cfg), base::pathToUTF8(config::Dir()), s.options().Version);
}

// Tells the pages about a saved record.
void announce(Server& s, const config::Config& cfg) {
  if (auto* hub = s.options().Hub) hub->Broadcast(configChangedEvent(view(s)));
  if (const auto& log = s.options().Log) log->Printf("配置已更新：代理={} 并发={}", cfg.ProxyMode, cfg.Concurrency);
}

void handleConfigView(Server& s, Response& res) {
  writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}, {"config", view(s)}, {"tables", pageTables()}});
}

void handleConfig(Server& s, const configPayload& p, Response& res) {
  bool rejected = false;
  std::optional<FieldError> bad;
  auto saved = s.settings().Update([&](config::Config& c) -> base::Result<void> {
    auto next = applyConfigSave(c, p);
    if (!next) {
      rejected = true;
      if (p.ProxyMode == config::ProxyCustom) {
        if (auto proxy = config::ParseProxy(p.ProxyURL.value_or("")); !proxy) bad = FieldError{"proxyUrl", proxy.error().text};
      }
      if (!bad && p.DownloadMirror) {
        if (std::string why = config::MirrorProblem(*p.DownloadMirror); !why.empty()) bad = FieldError{"downloadMirror", why};
      }
      return base::fail(next.error());
    }
    if ((bad = checkFields(c, *next))) return base::fail(bad->text);
    // The login entry follows the setting before it is saved: a failure keeps both as they were.
    if (next->StartAtLogin != c.StartAtLogin && s.options().StartAtLogin) {
      if (auto r = s.options().StartAtLogin(next->StartAtLogin); !r) return base::fail(r.error());
    }
    c = std::move(*next);
    return {};
  });
  // A field that cannot work is named, so that the page shows its error beside it; the
  // saved settings stay as they were.
  if (bad) return writeJSON(res, 400, nlohmann::ordered_json{{"ok", false}, {"error", bad->text}, {"field", bad->field}});
  if (!saved) return writeError(res, rejected ? 400 : 500, saved.error().text);
  // The parts that keep state derived from the settings follow them before the pages hear.
  if (auto* m = s.options().Manager) m->ApplyPrereleaseRule();
  if (auto* sched = s.options().Scheduler) sched->Poke();
  if (s.options().SettingsSaved) s.options().SettingsSaved(**saved);
  announce(s, **saved);
  writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}, {"config", view(s)}});
}

// Whatever of the body could be read is used.
void handleTest(Server& s, const configPayload& p, Response& res) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(testLimit);
  service::TokenTest t = service::TestToken(s.settings(), applyTestOverlay(*s.Config(), p), limit);
  switch (t.code) {
    case service::TokenTestCode::NoToken: return writeError(res, 400, "请先填写 GitHub Token");
    case service::TokenTestCode::BadProxy: return writeError(res, 400, t.error.text);
    case service::TokenTestCode::Failed:
      if (const auto& log = s.options().Log) log->Printf("测试连接失败: {}", t.error.text);
      return writeError(res, 200, pageText(t.error, Failure::ServiceCall));
    case service::TokenTestCode::Passed: break;
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"ok", true},
                                             {"user", t.user},
                                             {"rate", nlohmann::json(t.rate)},
                                             {"latencyMs", t.latency.count()},
                                             {"note", tokenNote(t.grant)}});
}

void handlePickDir(Server& s, Response& res) {
  auto picked = window::PickFolder(s.Config()->DownloadDir);
  if (!picked) return writeError(res, 500, picked.error().text);
  if (picked->canceled) return writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}, {"canceled", true}});
  writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}, {"canceled", false}, {"path", picked->path}});
}

void handleOpen(const openRequest& body, Response& res) {
  auto url = safeExternalURL(body.url, homeURL());
  if (!url) return writeError(res, 400, "只允许打开 GitHub 链接");
  if (auto opened = window::OpenURL(*url); !opened) return writeError(res, 500, opened.error().text);
  writeOK(res);
}

void handleOpenDir(Server& s, Response& res) {
  auto* d = s.options().Downloader;
  std::string dir = d ? d->Dir() : s.Config()->DownloadDir;
  if (auto opened = window::OpenDir(base::pathFromUTF8(dir)); !opened) return writeError(res, 400, opened.error().text);
  writeOK(res);
}

void handleRevealLog(Server& s, Response& res) {
  const auto& log = s.options().Log;
  if (!log || log->Path().empty()) return writeError(res, 400, "日志未启用");
  if (auto shown = window::RevealFile(log->Path()); !shown) return writeError(res, 400, shown.error().text);
  writeOK(res);
}

void handleLogs(Server& s, Response& res) {
  const auto& log = s.options().Log;
  std::vector<std::string> lines;
  if (log) lines = log->Lines();
  writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}, {"lines", lines}});
}

}  // namespace

void addSettingsRoutes(Server& s) {
  s.Get("/api/config", Guard::Token, [&s](const Request&, Response& res) { handleConfigView(s, res); });
  s.Post<configPayload>("/api/config", Guard::Token, [&s](configPayload p, Response& res) { handleConfig(s, p, res); });
  s.MethodRefusal("/api/config", "不支持的方法");
  s.Post<Lenient<configPayload>>("/api/test", Guard::Token,
                                 [&s](Lenient<configPayload> p, Response& res) { handleTest(s, p.value, res); });
  s.Post("/api/pick-dir", Guard::Token, [&s](const Request&, Response& res) { handlePickDir(s, res); });
  s.Post<openRequest>("/api/open", Guard::Token, [](openRequest b, Response& res) { handleOpen(b, res); });
  s.Post("/api/open-dir", Guard::Token, [&s](const Request&, Response& res) { handleOpenDir(s, res); });
  s.Post("/api/reveal-log", Guard::Token, [&s](const Request&, Response& res) { handleRevealLog(s, res); });
  s.Any("/api/logs", Guard::Token, [&s](const Request&, Response& res) { handleLogs(s, res); });
}

}  // namespace starloom::server
