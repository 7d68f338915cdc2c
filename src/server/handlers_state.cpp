// The state reply and the endpoints that drive the refresh engine and fill the detail drawer:
// /api/state, /api/refresh, /api/cancel-refresh, /api/read, /api/releases, /api/readme.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/per_thread.h"
#include "base/strings.h"
#include "config/config.h"
#include "download/downloader.h"
#include "github/assets.h"
#include "github/choice.h"
#include "logx/logx.h"
#include "manager/manager.h"
#include "manager/schedule.h"
#include "server/alerts.h"
#include "server/asset_views.h"
#include "server/events.h"
#include "server/hub.h"
#include "server/repo_view.h"
#include "server/requests.h"
#include "server/routes.h"
#include "server/server.h"
#include "service/repos.h"
#include "store/store.h"

namespace starloom::server {

namespace {

// Each server thread copies reply slices through one buffer of its own.
struct SliceBuffer {
  std::vector<char> bytes = std::vector<char>(256 * 1024);
};

using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto releasesLimit = 30s;
constexpr auto readmeLimit = 40s;

// The platform this program was built for, in the tool-chain's words.
#if defined(_WIN32)
constexpr const char* buildOS = "windows";
#elif defined(__APPLE__)
constexpr const char* buildOS = "darwin";
#else
constexpr const char* buildOS = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* buildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* buildArch = "arm64";
#else
constexpr const char* buildArch = "386";
#endif

class StateHandler {
 public:
  StateHandler(Server& s, std::shared_ptr<service::Repos> repos) : s_(s), repos_(std::move(repos)) {}

  void operator()(const Request& req, Response& res) {
    const Options& opt = s_.options();
    std::optional<std::uint64_t> since;
    if (std::string q = queryParam(req.target, "since"); !q.empty()) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), v);
      if (ec == std::errc() && end == q.data() + q.size()) since = v;
    }
    // Right after start-up the records may still be coming in from the file.
    std::optional<service::StateView> view = repos_->View(since);
    if (!view) {
      writeError(res, 503, "正在读取状态文件，请稍后再试");
      return;
    }
    const config::Snapshot settings = s_.Config();
    const service::Counts& c = view->counts;
    manager::Manager& m = *opt.Manager;
    ordered_json rest = {
        {"refreshing", m.Refreshing()},
        {"progress", m.Progress()},
        {"lastRefresh", base::formatRFC3339OrEmpty(m.LastRefresh())},
        {"nextRefreshAt", opt.Scheduler ? base::formatRFC3339OrEmpty(opt.Scheduler->NextAt()) : std::string()},
        {"rate", ordered_json(m.Rate())},
        {"user", m.User()},
        {"hasToken", !settings->Token.empty()},
        {"counts",
         {{"all", c.all},
          {"update", c.update},
          {"noRelease", c.noRelease},
          {"readme", c.readme},
          {"error", c.error},
          {"archived", c.archived}}},
        {"downloadsActive", opt.Downloader ? opt.Downloader->Active() : 0},
        {"version", opt.Version},
        {"arch", buildArch},
        {"os", buildOS},
        {"platformHint", opt.host()},
        {"logPath", opt.Log ? base::pathToUTF8(opt.Log->Path()) : std::string()},
        {"configDir", base::pathToUTF8(config::Dir())},
        {"hideOwned", view->hideOwned},
        {"ownedCount", view->owned},
        {"hiddenCount", view->hidden},
    };
    rest["stateVersion"] = view->version;
    rest["warning"] = opt.Alerts ? opt.Alerts->Warning() : std::string();
    rest["notices"] = opt.Alerts ? opt.Alerts->TakeNotices() : std::vector<std::string>();
    // ASCII like the repository views (see appendRepoView).
    std::string restText = rest.dump(-1, ' ', true, ordered_json::error_handler_t::replace);

    if (view->delta) {
      writeDelta(res, view->since, view->visible, view->changed, view->removed, restText);
      return;
    }

    std::string tail = "],";
    tail.append(restText, 1);  // without its "{"
    tail.push_back('\n');
    auto body = std::make_shared<const JoinedViews>("{\"repos\":[", views_.views(view->visible), std::move(tail));

    // Sent in slices straight from the kept views: the megabytes of a long list are never
    // joined into one fresh buffer (whose page faults cost more than the copying).
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content_provider(body->size(), "application/json; charset=utf-8",
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               auto& buf = base::perThread<SliceBuffer>().bytes;
                               size_t n = body->read(offset, buf.data(), std::min(length, buf.size()));
                               return n > 0 && sink.write(buf.data(), n);
                             });
  }

 private:
  // What changed after `since`: the records removed (by name), then each changed record in
  // list order with the name of the record before it in the new list ("" for the first), so
  // that the page can put it in place without knowing the order's rules; every other key as
  // in the whole reply.
  static void writeDelta(Response& res, std::uint64_t since, const std::vector<store::RepoPtr>& visible,
                         const std::vector<bool>& changed, const std::vector<std::string>& removed,
                         const std::string& restText) {
    std::string body = "{\"since\":";
    body.append(fmt::format_int(since).str());
    body.append(",\"removed\":[");
    for (size_t i = 0; i < removed.size(); ++i) {
      if (i) body.push_back(',');
      base::appendJSONString(body, removed[i], base::JSONText::ASCII);
    }
    body.append("],\"changed\":[");
    bool first = true;
    for (size_t i = 0; i < visible.size(); ++i) {
      if (!changed[i]) continue;
      body.append(first ? "{\"after\":" : ",{\"after\":");
      first = false;
      base::appendJSONString(body, i ? std::string_view(visible[i - 1]->FullName) : std::string_view(),
                             base::JSONText::ASCII);
      body.append(",\"repo\":");
      appendRepoView(body, *visible[i]);
      body.push_back('}');
    }
    body.append("],");
    body.append(restText, 1);
    body.push_back('\n');
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json; charset=utf-8");
  }

  Server& s_;
  std::shared_ptr<service::Repos> repos_;
  RepoViewCache views_;
};

// The release's files as the page offers them; pattern is the repository's remembered choice.
ordered_json releaseView(const github::Release& r, bool latest, std::string_view pattern, std::string_view host) {
  std::vector<model::ReleaseFile> files = r.Assets;
  const model::ReleaseFile* remembered = github::RememberedAsset(files, r.TagName, pattern);

  ordered_json assets = rankedViews(github::RankedChoice(files, host, remembered), remembered);
  ordered_json downloads = ordered_json::array();
  for (const auto& p : github::BestPerPlatform(files, remembered)) {
    std::string view;
    appendDownloadView(view, p);
    downloads.push_back(ordered_json::parse(view));
  }
  const model::ReleaseFile* autoAsset = github::AutoAsset(files, host, remembered);
  return {{"tag", r.TagName},
          {"name", r.Name},
          {"publishedAt", r.Time()},
          {"htmlUrl", r.HTMLURL},
          {"prerelease", r.Prerelease},
          {"body", r.Body},
          {"assets", std::move(assets)},
          {"downloads", std::move(downloads)},
          {"autoAsset", autoAsset ? autoAsset->Name : std::string()},
          {"isLatest", latest}};
}

// The "repo" query value, trimmed; false (answered 400) when it is missing or blank.
bool repoParam(const Request& req, Response& res, std::string& repo) {
  repo = base::trimmed(queryParam(req.target, "repo"));
  if (!repo.empty()) return true;
  writeError(res, 400, "缺少 repo 参数");
  return false;
}

// A context for upstream work on behalf of one request.
base::Ctx requestContext(std::chrono::seconds limit) {
  return base::Context::withTimeout(base::Context::background(), limit);
}

// An unreadable body asks for a normal refresh.
void handleRefresh(Server& s, const refreshRequest& body, Response& res) {
  // The manager claims the run itself, so the reply says what really happened.
  auto started = s.options().Manager->Start(body.force);
  if (!started) {
    const base::Error& e = started.error();
    writeError(res, base::is(e, manager::ErrBusy) ? 409 : base::is(e, manager::ErrNoToken) ? 400 : 500, e.text);
    return;
  }
  writeOK(res);
}

void announceStateChange(Server& s) {
  if (s.options().Hub) s.options().Hub->Broadcast(stateChangedEvent(s.options().Store->Version()));
}

void writeFound(Response& res, bool found) {
  if (!found) return writeError(res, 404, "仓库不存在");
  writeOK(res);
}

void handleReleases(Server& s, const Request& req, Response& res) {
  std::string repo;
  if (!repoParam(req, res, repo)) return;
  auto d = s.options().Manager->Detail(requestContext(releasesLimit), repo);
  if (!d) {
    writeError(res, 502, pageText(d.error(), Failure::ServiceCall));
    return;
  }
  const auto& releases = *d->Releases;
  size_t latest = store::latestIndex(releases, s.Config()->IncludePrereleases,
                                     [](const github::Release& r) { return r.Prerelease; });
  std::optional<store::RepoState> rec = s.options().Store->Get(repo);
  const std::string pattern = rec ? rec->RememberedAsset : std::string();
  ordered_json list = ordered_json::array();
  for (size_t i = 0; i < releases.size(); ++i) list.push_back(releaseView(releases[i], i == latest, pattern, s.options().host()));
  ordered_json out = {{"ok", true}, {"repo", repo}, {"mode", d->Mode}, {"releases", std::move(list)}};
  if (d->Readme) {
    const github::Commit& c = *d->Readme;
    out["readme"] = {{"sha", c.SHA}, {"message", c.Message}, {"author", c.Author}, {"date", base::formatRFC3339OrEmpty(c.Date)},
                     {"url", c.HTMLURL}};
  }
  writeJSON(res, 200, out);
}

void handleReadme(Server& s, const Request& req, Response& res) {
  std::string repo;
  if (!repoParam(req, res, repo)) return;
  auto rec = s.options().Store->Get(repo);
  if (!rec) {
    writeError(res, 404, "仓库不存在");
    return;
  }
  auto text = s.options().Manager->Readme(requestContext(readmeLimit), repo);
  if (!text) {
    writeError(res, 502, pageText(text.error(), Failure::ServiceCall));
    return;
  }
  if (text->Text.empty()) {
    writeJSON(res, 200,
              ordered_json{{"ok", false},
                           {"reason", "no-readme"},
                           {"error", "该仓库没有 README.md"},
                           {"repo", rec->FullName},
                           {"htmlUrl", rec->HTMLURL}});
    return;
  }
  writeJSON(res, 200,
            ordered_json{{"ok", true},
                         {"repo", rec->FullName},
                         {"htmlUrl", rec->HTMLURL},
                         {"text", text->Text},
                         {"truncated", text->Truncated}});
}

}  // namespace

void addStateRoutes(Server& s) {
  const Options& opt = s.options();
  if (!opt.Manager || !opt.Store) return;
  auto repos = std::make_shared<service::Repos>(*opt.Store, opt.Manager, s.settings());
  auto state = std::make_shared<StateHandler>(s, repos);
  s.Any("/api/state", Guard::Token, [state](const Request& req, Response& res) { (*state)(req, res); });
  s.Post<Lenient<refreshRequest>>("/api/refresh", Guard::Token,
                                  [&s](Lenient<refreshRequest> b, Response& res) { handleRefresh(s, b.value, res); });
  s.Post("/api/cancel-refresh", Guard::Token, [&s](const Request&, Response& res) {
    s.options().Manager->Cancel();
    writeOK(res);
  });
  s.Post<readRequest>("/api/read", Guard::Token,
                      [repos](readRequest b, Response& res) { writeFound(res, repos->MarkRead(b.repo)); });
  s.Post<muteRequest>("/api/mute", Guard::Token,
                      [repos](muteRequest b, Response& res) { writeFound(res, repos->Mute(b.repo, b.muted)); });
  // The reply holds the marks as they were, for an undo through /api/unread.
  s.Post("/api/read-all", Guard::Token, [&s, repos](const Request&, Response& res) {
    std::vector<service::SeenMarks> before = repos->MarkAllRead();
    if (!before.empty()) announceStateChange(s);
    nlohmann::json marks = before;
    writeJSON(res, 200, ordered_json{{"ok", true}, {"marks", std::move(marks)}});
  });
  s.Post<unreadRequest>("/api/unread", Guard::Token, [&s, repos](unreadRequest b, Response& res) {
    std::int64_t restored = repos->Unread(b.marks);
    if (restored) announceStateChange(s);
    writeJSON(res, 200, ordered_json{{"ok", true}, {"restored", restored}});
  });
  s.Any("/api/releases", Guard::Token, [&s](const Request& req, Response& res) { handleReleases(s, req, res); });
  s.Any("/api/readme", Guard::Token, [&s](const Request& req, Response& res) { handleReadme(s, req, res); });
}

}  // namespace starloom::server
