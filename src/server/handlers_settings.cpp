// Settings and desktop-action endpoints: the settings view and its save, the folder dialog,
// opening admitted links and the download folder, showing the log file and its tail.
//
// Every change goes through the settings service, which takes the turns; the running parts
// read it themselves.
#include <chrono>
#include <memory>

#include "base/strings.h"
#include "download/downloader.h"
#include "github/client.h"
#include "logx/logx.h"
#include "net/settings_client.h"
#include "manager/manager.h"
#include "manager/schedule.h"
#include "server/events.h"
#include "server/events.h"
#include "server/hub.h"
#include "server/requests.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/settings.h"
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

void handleConfig(Server& s, const Request& req, Response& res) {
  if (req.method == "GET") {
    return writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}, {"config", view(s)}, {"tables", pageTables()}});
  }
  if (req.method != "POST") return writeError(res, 405, "不支持的方法");
  configPayload p;
  if (auto r = readJSON(req, p); !r) return writeError(res, 400, r.error().text);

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

void handleTest(Server& s, const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  configPayload p;
  (void)readJSON(req, p);  // whatever could be read is used
  config::Config cfg = applyTestOverlay(*s.Config(), p);
  if (cfg.Token.empty()) return writeError(res, 400, "请先填写 GitHub Token");
  if (cfg.ProxyMode == config::ProxyCustom) {
    if (auto proxy = config::ParseProxy(cfg.ProxyURL); !proxy) return writeError(res, 400, proxy.error().text);
  }

  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(testLimit);
  auto ctx = base::Context::withTimeout(base::Context::background(), limit);
  // The API base (SLM_API_BASE) the record will have once saved, as the refresh uses it, so
  // the token is tested where it will be used: also on a first start, before any file exists.
  config::Config saved = cfg;
  saved.normalize();
  github::Client gh(net::clientFor(cfg, limit), base::trimmed(cfg.Token), saved.APIBase);
  auto started = std::chrono::steady_clock::now();
  auto check = gh.CheckToken(ctx);
  base::Result<github::RateInfo> rate = check ? gh.FetchRate(ctx) : base::fail(check.error());
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!rate) {
    if (const auto& log = s.options().Log) log->Printf("测试连接失败: {}", rate.error().text);
    return writeError(res, 200, pageText(rate.error(), Failure::ServiceCall));
  }

  const std::string& user = check->login;
  if (s.Config()->User != user) {
    // A failed save only loses the remembered login.
    (void)s.settings().Update([&](config::Config& c) -> base::Result<void> {
      c.User = user;
      return {};
    });
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"ok", true},
                                             {"user", user},
                                             {"rate", nlohmann::json(*rate)},
                                             {"latencyMs", latency.count()},
                                             {"note", tokenNote(check->grant)}});
}

void handlePickDir(Server& s, const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  auto picked = window::PickFolder(s.Config()->DownloadDir);
  if (!picked) return writeError(res, 500, picked.error().text);
  if (picked->canceled) return writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}, {"canceled", true}});
  writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}, {"canceled", false}, {"path", picked->path}});
}

void handleOpen(const Request& req, Response& res) {
  auto body = postBody<openRequest>(req, res);
  if (!body) return;
  auto url = safeExternalURL(body->url, homeURL());
  if (!url) return writeError(res, 400, "只允许打开 GitHub 链接");
  if (auto opened = window::OpenURL(*url); !opened) return writeError(res, 500, opened.error().text);
  writeOK(res);
}

void handleOpenDir(Server& s, const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  auto* d = s.options().Downloader;
  std::string dir = d ? d->Dir() : s.Config()->DownloadDir;
  if (auto opened = window::OpenDir(base::pathFromUTF8(dir)); !opened) return writeError(res, 400, opened.error().text);
  writeOK(res);
}

void handleRevealLog(Server& s, const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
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
  s.Handle("/api/config", true, [&s](const Request& req, Response& res) { handleConfig(s, req, res); });
  s.Handle("/api/test", true, [&s](const Request& req, Response& res) { handleTest(s, req, res); });
  s.Handle("/api/pick-dir", true, [&s](const Request& req, Response& res) { handlePickDir(s, req, res); });
  s.Handle("/api/open", true, [](const Request& req, Response& res) { handleOpen(req, res); });
  s.Handle("/api/open-dir", true, [&s](const Request& req, Response& res) { handleOpenDir(s, req, res); });
  s.Handle("/api/reveal-log", true, [&s](const Request& req, Response& res) { handleRevealLog(s, req, res); });
  s.Handle("/api/logs", true, [&s](const Request&, Response& res) { handleLogs(s, res); });
}

}  // namespace starloom::server
