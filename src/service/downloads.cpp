#include "service/downloads.h"

#include <algorithm>
#include <chrono>

#include "base/context.h"
#include "base/strings.h"
#include "base/url.h"
#include "github/choice.h"
#include "github/platforms.h"
#include "manager/manager.h"
#include "store/store.h"

namespace starloom::service {

namespace {

// How long a download waits for the service to list a release's digests.
constexpr auto digestsLimit = std::chrono::seconds(30);

StartResult code(StartCode c) {
  StartResult r;
  r.code = c;
  return r;
}

StartResult failure(StartCode c, base::Error e) {
  StartResult r = code(c);
  r.error = std::move(e);
  return r;
}

bool digestPending(const std::vector<model::ReleaseFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const model::ReleaseFile& a) { return a.DigestPending; });
}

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

}  // namespace

Downloads::Downloads(download::Downloader& d, store::Store* st, manager::Manager* m, std::string host)
    : d_(d), store_(st), manager_(m), host_(std::move(host)) {}

StartResult Downloads::Start(const DownloadOrder& order) const {
  if (!order.url.empty()) {
    auto [link, allowed] = safeDownloadURL(order.url);
    if (!allowed) return code(StartCode::LinkRefused);
    // Named from the link as given: the parsed form writes an empty path back as "/".
    std::string name = order.name.empty() ? downloadURLFileName(base::trimmed(order.url)) : order.name;
    return startLink(order.repo, link, base::trimmed(order.url), name);
  }

  std::optional<store::RepoState> repo = store_ ? store_->Get(order.repo) : std::nullopt;
  if (!repo) return code(StartCode::UnknownRepo);
  if (auto refused = withDigests(*repo)) return std::move(*refused);
  std::vector<model::ReleaseFile> files = repo->Assets;
  if (files.empty()) return code(StartCode::NoAsset);
  const model::ReleaseFile* remembered = github::RememberedAsset(files, repo->LatestTag, repo->RememberedAsset);

  const model::ReleaseFile* chosen = nullptr;
  if (!order.asset.empty()) {
    for (const auto& f : files) {
      if (base::equalFoldASCII(f.Name, order.asset)) {
        chosen = &f;
        break;
      }
    }
    if (!chosen) return code(StartCode::UnknownAsset);
    StartResult r = start(repo->FullName, chosen->URL, chosen->Name, chosen->Digest, chosen->Size);
    if (r.code == StartCode::Started) rememberChoice(*repo, files, *chosen);
    return r;
  }
  if (!order.platform.empty()) {
    if (!github::IsPlatform(order.platform)) return code(StartCode::UnknownPlatform);
    chosen = github::PlatformPick(files, order.platform, remembered);
    if (!chosen) return code(StartCode::NoPlatform);
  } else {
    chosen = github::AutoAsset(files, host_, remembered);
    if (!chosen) {
      StartResult r = code(StartCode::NeedChoice);
      r.repo = repo->FullName;
      r.choices = github::RankedChoice(files, host_, remembered);
      if (remembered) r.remembered = *remembered;
      return r;
    }
  }
  return start(repo->FullName, chosen->URL, chosen->Name, chosen->Digest, chosen->Size);
}

StartResult Downloads::start(const std::string& repo, const std::string& url, const std::string& name,
                             const std::string& digest, std::int64_t size) const {
  auto t = d_.Start(repo, url, name, digest, size);
  if (!t) return failure(StartCode::StartFailed, t.error());
  StartResult r;
  r.task = std::move(*t);
  return r;
}

// A link to a file of the tracked repository's latest release is that file, checked against
// its published digest and taken as the user's choice; any other link is fetched as it is.
StartResult Downloads::startLink(const std::string& repoName, const std::string& link, const std::string& given,
                                 const std::string& name) const {
  std::optional<store::RepoState> repo = store_ && !repoName.empty() ? store_->Get(repoName) : std::nullopt;
  std::vector<model::ReleaseFile> files = repo ? repo->Assets : std::vector<model::ReleaseFile>{};
  for (const auto& f : files) {
    if (f.URL.empty() || (f.URL != link && f.URL != given)) continue;
    if (!digestPending(repo->Assets)) {
      StartResult r = start(repo->FullName, link, name, f.Digest, f.Size);
      if (r.code == StartCode::Started) rememberChoice(*repo, files, f);
      return r;
    }
    // The same file as the service lists it now, at its current address.
    const std::string wanted = f.Name;
    if (auto refused = withDigests(*repo)) return std::move(*refused);
    files = repo->Assets;
    for (const auto& now : files) {
      if (now.Name != wanted) continue;
      StartResult r = start(repo->FullName, now.URL, name, now.Digest, now.Size);
      if (r.code == StartCode::Started) rememberChoice(*repo, files, now);
      return r;
    }
    return code(StartCode::FileGone);
  }
  return start(repoName, link, name, "", 0);
}

// Files a batched query listed have their digests asked for before one of them is fetched,
// so that it is still checked; repo then holds them. The refusal when that fails.
std::optional<StartResult> Downloads::withDigests(store::RepoState& repo) const {
  if (!digestPending(repo.Assets)) return std::nullopt;
  if (!manager_) return code(StartCode::NoDigests);
  auto fresh = manager_->DownloadableFiles(base::Context::withTimeout(base::Context::background(), digestsLimit),
                                           repo.FullName);
  if (!fresh) {
    return failure(base::is(fresh.error(), manager::ErrReleaseGone) ? StartCode::ReleaseGone : StartCode::DigestsFailed,
                   fresh.error());
  }
  repo = std::move(*fresh);
  return std::nullopt;
}

// Keeps the pattern of a file the user chose over the automatic pick (or forgets one the user
// went back from).
void Downloads::rememberChoice(const store::RepoState& repo, const std::vector<model::ReleaseFile>& files,
                               const model::ReleaseFile& chosen) const {
  std::string next = github::RememberAfterChoice(files, repo.LatestTag, host_, chosen, repo.RememberedAsset);
  if (next == repo.RememberedAsset || !store_) return;
  store_->Mutate(repo.FullName, [&](store::RepoState& r) {
    // Only for the release the choice was made from.
    if (r.LatestTag == repo.LatestTag) r.RememberedAsset = next;
  });
}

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

}  // namespace starloom::service
