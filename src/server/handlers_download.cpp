// Download endpoints: start a download (direct link, named file, platform or automatic choice),
// list, pause, resume, cancel, remove and reveal. Links from the page are accepted only on the
// hosting service's hosts.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "download/downloader.h"
#include "github/assets.h"
#include "manager/manager.h"
#include "server/asset_views.h"
#include "server/events.h"
#include "server/requests.h"
#include "server/routes.h"
#include "server/server.h"
#include "service/downloads.h"
#include "service/repos.h"
#include "store/store.h"
#include "window/window.h"

namespace starloom::server {

namespace {

using nlohmann::ordered_json;

void writeRefusal(Response& res, const char* reason, const char* msg) {
  writeJSON(res, 200, ordered_json{{"ok", false}, {"reason", reason}, {"error", msg}});
}

void writeStart(Response& res, const service::StartResult& r) {
  using service::StartCode;
  switch (r.code) {
    case StartCode::Started:
      return writeJSON(res, 200, ordered_json{{"ok", true}, {"task", taskView(r.task)}});
    case StartCode::NeedChoice: {
      const model::ReleaseFile* remembered = r.remembered ? &*r.remembered : nullptr;
      return writeJSON(res, 200,
                       ordered_json{{"ok", false},
                                    {"needChoice", true},
                                    {"reason", "ambiguous"},
                                    {"error", "请选择要下载的文件"},
                                    {"assets", rankedViews(r.choices, remembered)},
                                    {"repo", r.repo}});
    }
    case StartCode::NoAsset: return writeRefusal(res, "no-asset", "该版本没有可下载的附件");
    case StartCode::NoPlatform: return writeRefusal(res, "no-platform", "该版本没有所选平台的可下载文件");
    case StartCode::LinkRefused: return writeError(res, 400, "只允许下载 GitHub 域名下的文件");
    case StartCode::UnknownRepo: return writeError(res, 404, "仓库不存在");
    case StartCode::UnknownAsset: return writeError(res, 404, "附件不存在");
    case StartCode::UnknownPlatform: return writeError(res, 400, "未知的平台标识");
    case StartCode::FileGone: return writeError(res, 404, "该文件已不在这个版本中，请刷新后再下载");
    case StartCode::NoDigests: return writeError(res, 503, "无法获取文件的校验值");
    case StartCode::ReleaseGone: return writeError(res, 404, r.error.text);
    case StartCode::DigestsFailed: return writeError(res, 502, r.error.text);
    case StartCode::StartFailed: return writeError(res, 500, r.error.text);
  }
  writeError(res, 500, r.error.text);
}

void handleDownloads(const download::Downloader& d, Response& res) {
  ordered_json tasks = ordered_json::array();
  for (const auto& t : d.List()) tasks.push_back(taskView(t));
  writeJSON(res, 200, ordered_json{{"ok", true}, {"tasks", std::move(tasks)}, {"dir", d.Dir()}, {"active", d.Active()}});
}

void handleReveal(const download::Downloader& d, const IDRequest& body, Response& res) {
  for (const auto& t : d.List()) {
    if (t.ID != body.id) continue;
    if (auto r = window::RevealFile(download::pathFromUTF8(t.Path)); !r) return writeError(res, 400, r.error().text);
    return writeOK(res);
  }
  writeError(res, 404, "任务不存在");
}

}  // namespace

void addDownloadRoutes(Server& s) {
  if (auto* st = s.options().Store) {
    // Back to the automatic pick.
    auto repos = std::make_shared<service::Repos>(*st, s.options().Manager, s.settings());
    s.Post<readRequest>("/api/forget-choice", Guard::Token, [repos](readRequest b, Response& r) {
      if (!repos->ForgetChoice(b.repo)) return writeError(r, 404, "仓库不存在");
      writeOK(r);
    });
  }
  auto* d = s.options().Downloader;
  if (!d) return;
  auto svc = std::make_shared<service::Downloads>(*d, s.options().Store, s.options().Manager, std::string(s.options().host()));
  s.Post<DownloadRequest>("/api/download", Guard::Token, [svc](DownloadRequest b, Response& r) {
    writeStart(r, svc->Start({b.repo, b.asset, b.platform, b.url, b.name}));
  });
  s.Any("/api/downloads", Guard::Token, [d](const Request&, Response& r) { handleDownloads(*d, r); });
  // Cancel, pause, resume (also a retry of a failed or cancelled task) and removal from the
  // list, all by id and answered alike.
  auto byID = [&s, d](const char* path, bool (download::Downloader::*op)(const std::string&), const char* refusal) {
    s.Post<IDRequest>(path, Guard::Token, [d, op, refusal](IDRequest b, Response& r) {
      if (!(d->*op)(b.id)) return writeError(r, 404, refusal);
      writeOK(r);
    });
  };
  byID("/api/cancel", &download::Downloader::Cancel, "任务不存在或已结束");
  s.Post<IDRequest>("/api/reveal", Guard::Token, [d](IDRequest b, Response& r) { handleReveal(*d, b, r); });
  byID("/api/pause", &download::Downloader::Pause, "任务不存在或未在下载");
  byID("/api/resume", &download::Downloader::Resume, "任务不存在或无法继续");
  byID("/api/remove-download", &download::Downloader::Remove, "任务不存在或仍在下载");
  // The body is not used, but one that cannot be read is refused as on the other task routes.
  s.Post<IDRequest>("/api/clear-downloads", Guard::Token, [d](IDRequest, Response& r) {
    writeJSON(r, 200, ordered_json{{"ok", true}, {"removed", d->ClearFinished()}});
  });
}

}  // namespace starloom::server
