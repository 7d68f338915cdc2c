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
#include "github/choice.h"
#include "github/platforms.h"
#include "manager/manager.h"
#include "base/url.h"
#include "server/asset_views.h"
#include "server/events.h"
#include "server/requests.h"
#include "server/routes.h"
#include "server/server.h"
#include "store/store.h"
#include "window/window.h"

namespace starloom::server {

namespace {

using nlohmann::ordered_json;

// True when the text after "scheme://authority" carries no path at all.
bool emptyPath(std::string_view raw) {
  auto sep = raw.find("://");
  if (sep == std::string_view::npos) return false;
  auto rest = raw.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  return end == std::string_view::npos || rest[end] != '/';
}

// The last element of a slash-separated path: trailing slashes ignored, "." for an empty
// path, "/" for a path of slashes only.
std::string lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void writeTask(Response& res, const download::Task& t) {
  writeJSON(res, 200, ordered_json{{"ok", true}, {"task", taskView(t)}});
}

void writeRefusal(Response& res, const char* reason, const char* msg) {
  writeJSON(res, 200, ordered_json{{"ok", false}, {"reason", reason}, {"error", msg}});
}

bool digestPending(const std::vector<model::ReleaseFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const model::ReleaseFile& a) { return a.DigestPending; });
}

// How long a download waits for the service to list a release's digests.
constexpr auto digestsLimit = std::chrono::seconds(30);

class DownloadHandlers {
 public:
  DownloadHandlers(download::Downloader& d, store::Store* st, manager::Manager* m, std::string_view host)
      : d_(d), store_(st), manager_(m), host_(host) {}

  void handleDownload(const Request& req, Response& res) const {
    auto body = postBody<DownloadRequest>(req, res);
    if (!body) return;

    if (!body->url.empty()) {
      auto [link, allowed] = safeDownloadURL(body->url);
      if (!allowed) return writeError(res, 400, "只允许下载 GitHub 域名下的文件");
      // Named from the link as given: the parsed form writes an empty path back as "/".
      std::string name = body->name.empty() ? downloadURLFileName(base::trimmed(body->url)) : body->name;
      return startLink(res, body->repo, link, base::trimmed(body->url), name);
    }

    std::optional<store::RepoState> repo = store_ ? store_->Get(body->repo) : std::nullopt;
    if (!repo) return writeError(res, 404, "仓库不存在");
    if (!withDigests(res, repo)) return;
    std::vector<model::ReleaseFile> files = repo->Assets;
    if (files.empty()) return writeRefusal(res, "no-asset", "该版本没有可下载的附件");
    const model::ReleaseFile* remembered = github::RememberedAsset(files, repo->LatestTag, repo->RememberedAsset);

    const model::ReleaseFile* chosen = nullptr;
    if (!body->asset.empty()) {
      for (const auto& f : files) {
        if (base::equalFoldASCII(f.Name, body->asset)) {
          chosen = &f;
          break;
        }
      }
      if (!chosen) return writeError(res, 404, "附件不存在");
      if (!start(res, repo->FullName, *chosen)) return;
      return rememberChoice(*repo, files, *chosen);
    }
    if (!body->platform.empty()) {
      if (!github::IsPlatform(body->platform)) return writeError(res, 400, "未知的平台标识");
      chosen = github::PlatformPick(files, body->platform, remembered);
      if (!chosen) return writeRefusal(res, "no-platform", "该版本没有所选平台的可下载文件");
    } else {
      chosen = github::AutoAsset(files, host_, remembered);
      if (!chosen) {
        writeJSON(res, 200,
                  ordered_json{{"ok", false},
                               {"needChoice", true},
                               {"reason", "ambiguous"},
                               {"error", "请选择要下载的文件"},
                               {"assets", rankedViews(github::RankedChoice(files, host_, remembered), remembered)},
                               {"repo", repo->FullName}});
        return;
      }
    }
    start(res, repo->FullName, *chosen);
  }

  void handleDownloads(const Request&, Response& res) const {
    ordered_json tasks = ordered_json::array();
    for (const auto& t : d_.List()) tasks.push_back(taskView(t));
    writeJSON(res, 200, ordered_json{{"ok", true}, {"tasks", std::move(tasks)}, {"dir", d_.Dir()}, {"active", d_.Active()}});
  }

  // Cancel, pause, resume (also a retry of a failed or cancelled task) and removal from the
  // list, all by id and answered alike.
  void handleByID(const Request& req, Response& res, bool (download::Downloader::*op)(const std::string&),
                  const char* refusal) const {
    auto body = postBody<IDRequest>(req, res);
    if (!body) return;
    if (!(d_.*op)(body->id)) return writeError(res, 404, refusal);
    writeOK(res);
  }

  void handleClear(const Request& req, Response& res) const {
    if (!postBody<IDRequest>(req, res)) return;
    writeJSON(res, 200, ordered_json{{"ok", true}, {"removed", d_.ClearFinished()}});
  }

  void handleReveal(const Request& req, Response& res) const {
    auto body = postBody<IDRequest>(req, res);
    if (!body) return;
    for (const auto& t : d_.List()) {
      if (t.ID != body->id) continue;
      if (auto r = window::RevealFile(download::pathFromUTF8(t.Path)); !r) return writeError(res, 400, r.error().text);
      return writeOK(res);
    }
    writeError(res, 404, "任务不存在");
  }

 private:
  bool start(Response& res, const std::string& repo, const std::string& url, const std::string& name,
             const std::string& digest, std::int64_t size = 0) const {
    auto t = d_.Start(repo, url, name, digest, size);
    if (!t) {
      writeError(res, 500, t.error().text);
      return false;
    }
    writeTask(res, *t);
    return true;
  }
  bool start(Response& res, const std::string& repo, const model::ReleaseFile& f) const {
    return start(res, repo, f.URL, f.Name, f.Digest, f.Size);
  }

  // A link to a file of the tracked repository's latest release is that file, checked against
  // its published digest and taken as the user's choice; any other link is fetched as it is.
  void startLink(Response& res, const std::string& repoName, const std::string& link, const std::string& given,
                 const std::string& name) const {
    std::optional<store::RepoState> repo =
        store_ && !repoName.empty() ? store_->Get(repoName) : std::nullopt;
    std::vector<model::ReleaseFile> files = repo ? repo->Assets : std::vector<model::ReleaseFile>{};
    for (const auto& f : files) {
      if (f.URL.empty() || (f.URL != link && f.URL != given)) continue;
      if (!digestPending(repo->Assets)) {
        if (start(res, repo->FullName, link, name, f.Digest, f.Size)) rememberChoice(*repo, files, f);
        return;
      }
      // The same file as the service lists it now, at its current address.
      const std::string wanted = f.Name;
      if (!withDigests(res, repo)) return;
      files = repo->Assets;
      for (const auto& now : files) {
        if (now.Name != wanted) continue;
        if (start(res, repo->FullName, now.URL, name, now.Digest, now.Size)) rememberChoice(*repo, files, now);
        return;
      }
      return writeError(res, 404, "该文件已不在这个版本中，请刷新后再下载");
    }
    start(res, repoName, link, name, "");
  }

  // Files a batched query listed have their digests asked for before one of them is fetched,
  // so that it is still checked; repo then holds them. False (and answered) when that fails.
  bool withDigests(Response& res, std::optional<store::RepoState>& repo) const {
    if (!digestPending(repo->Assets)) return true;
    if (!manager_) {
      writeError(res, 503, "无法获取文件的校验值");
      return false;
    }
    auto fresh = manager_->DownloadableFiles(base::Context::withTimeout(base::Context::background(), digestsLimit),
                                             repo->FullName);
    if (!fresh) {
      writeError(res, base::is(fresh.error(), manager::ErrReleaseGone) ? 404 : 502, fresh.error().text);
      return false;
    }
    repo = std::move(*fresh);
    return true;
  }

  // Keeps the pattern of a file the user chose over the automatic pick (or forgets one the
  // user went back from).
  void rememberChoice(const store::RepoState& repo, const std::vector<model::ReleaseFile>& files,
                      const model::ReleaseFile& chosen) const {
    std::string next =
        github::RememberAfterChoice(files, repo.LatestTag, host_, chosen, repo.RememberedAsset);
    if (next == repo.RememberedAsset || !store_) return;
    store_->Mutate(repo.FullName, [&](store::RepoState& r) {
      // Only for the release the choice was made from.
      if (r.LatestTag == repo.LatestTag) r.RememberedAsset = next;
    });
  }

  download::Downloader& d_;
  store::Store* store_;
  manager::Manager* manager_;
  const std::string host_;
};

}  // namespace

std::pair<std::string, bool> safeDownloadURL(std::string_view text) {
  std::string raw = base::trimmed(text);
  base::CurlURL u;
  if (u.set(CURLUPART_URL, raw, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {"", false};
  std::string host = base::toLowerASCII(u.get(CURLUPART_HOST));
  std::string scheme = base::toLowerASCII(u.get(CURLUPART_SCHEME));
  std::string cleaned = u.get(CURLUPART_URL);
  if (host.empty() || scheme != "https") return {cleaned, false};
  static constexpr std::string_view exact[] = {"github.com", "api.github.com", "codeload.github.com",
                                               "objects.githubusercontent.com"};
  bool allowed = std::find(std::begin(exact), std::end(exact), host) != std::end(exact) ||
                 host.ends_with(".githubusercontent.com");
  return {cleaned, allowed};
}

std::string downloadURLFileName(std::string_view link) {
  base::CurlURL u;
  std::string raw(link);
  if (u.set(CURLUPART_URL, raw, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return ".";
  if (emptyPath(raw)) return ".";
  return lastElement(u.get(CURLUPART_PATH, CURLU_URLDECODE));
}

// POST /api/forget-choice {repo}: back to the automatic pick.
void handleForgetChoice(store::Store& st, const Request& req, Response& res) {
  auto body = postBody<readRequest>(req, res);
  if (!body) return;
  if (!st.Mutate(body->repo, [](store::RepoState& r) { r.RememberedAsset.clear(); })) {
    return writeError(res, 404, "仓库不存在");
  }
  writeOK(res);
}

void addDownloadRoutes(Server& s) {
  if (auto* st = s.options().Store) {
    s.Handle("/api/forget-choice", true, [st](const Request& q, Response& r) { handleForgetChoice(*st, q, r); });
  }
  auto* d = s.options().Downloader;
  if (!d) return;
  auto h = std::make_shared<DownloadHandlers>(*d, s.options().Store, s.options().Manager, s.options().host());
  s.Handle("/api/download", true, [h](const Request& q, Response& r) { h->handleDownload(q, r); });
  s.Handle("/api/downloads", true, [h](const Request& q, Response& r) { h->handleDownloads(q, r); });
  s.Handle("/api/cancel", true, [h](const Request& q, Response& r) {
    h->handleByID(q, r, &download::Downloader::Cancel, "任务不存在或已结束");
  });
  s.Handle("/api/reveal", true, [h](const Request& q, Response& r) { h->handleReveal(q, r); });
  s.Handle("/api/pause", true, [h](const Request& q, Response& r) {
    h->handleByID(q, r, &download::Downloader::Pause, "任务不存在或未在下载");
  });
  s.Handle("/api/resume", true, [h](const Request& q, Response& r) {
    h->handleByID(q, r, &download::Downloader::Resume, "任务不存在或无法继续");
  });
  s.Handle("/api/remove-download", true, [h](const Request& q, Response& r) {
    h->handleByID(q, r, &download::Downloader::Remove, "任务不存在或仍在下载");
  });
  s.Handle("/api/clear-downloads", true, [h](const Request& q, Response& r) { h->handleClear(q, r); });
}

}  // namespace starloom::server
