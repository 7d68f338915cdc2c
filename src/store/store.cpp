#include "store/store.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"

namespace starloom::store {

namespace fs = std::filesystem;
using base::readField;
using nlohmann::json;
using nlohmann::ordered_json;

// ---- RepoState rules ----

std::string_view RepoState::Mode() const {
  if (TrackMode == ModeNone) return ModeNone;
  if (TrackMode == ModeReadme) return ModeReadme;
  return ModeRelease;
}

bool RepoState::HasNewUpdate() const {
  if (Muted) return false;
  std::string_view m = Mode();
  if (m == ModeNone) return false;
  if (m == ModeReadme) return !ReadmeSHA.empty() && !SeenReadmeSHA.empty() && ReadmeSHA != SeenReadmeSHA;
  if (LatestTag.empty() || SeenTag.empty() || LatestTag == SeenTag || LatestTag == IgnoredTag) return false;
  // A newer pre-release seen while pre-releases counted: the older release is no news.
  for (const ReleaseBrief& b : Releases) {
    if (b.Tag == LatestTag) break;
    if (b.Tag == SeenTag) return false;
  }
  return true;
}

namespace {
bool isPrerelease(const ReleaseBrief& b) { return b.Prerelease; }
}  // namespace

void keepCandidateAssets(std::vector<ReleaseBrief>& releases) {
  const size_t newest = latestIndex(releases, true, isPrerelease);
  const size_t stable = latestIndex(releases, false, isPrerelease);
  for (size_t i = 0; i < releases.size(); ++i) {
    if (i != newest && i != stable) releases[i].Assets.clear();
  }
}

void deriveLatest(RepoState& r, bool includePrereleases) {
  if (r.Mode() != ModeRelease || r.Releases.empty()) return;
  const ReleaseBrief& b = r.Releases[latestIndex(r.Releases, includePrereleases, isPrerelease)];
  // Lists saved before files were kept per release: the latest one's files are still right.
  if (!b.Assets.empty() || b.Tag != r.LatestTag) r.Assets = b.Assets;
  r.LatestTag = b.Tag;
  r.LatestName = b.Name;
  r.ReleaseURL = b.HTMLURL;
  r.PublishedAt = b.PublishedAt;
  r.Prerelease = b.Prerelease;
  if (r.SeenTag.empty()) r.SeenTag = r.LatestTag;
}

const std::string& RepoState::UpdateAt() const {
  static const std::string none;
  std::string_view m = Mode();
  if (m == ModeNone) return none;
  if (m == ModeReadme) return ReadmeAt;
  return PublishedAt;
}

// ---- JSON ----

namespace {

// The keys of a file and of a release brief in their order, once for both writers: the parse
// tree of the views and the streaming writer of the state file. visit(key, value).
template <class Brief, class F>
void briefFields(Brief& b, F&& visit) {
  visit("tag", b.Tag);
  visit("name", b.Name);
  visit("publishedAt", b.PublishedAt);
  visit("htmlUrl", b.HTMLURL);
  visit("prerelease", b.Prerelease);
  visit("assets", b.Assets);
}

}  // namespace

void to_json(ordered_json& j, const ReleaseBrief& b) {
  j = ordered_json::object();
  briefFields(b, [&](const char* k, const auto& v) { j[k] = v; });
}

namespace {

struct Writer {
  std::string& out;
  base::JSONText text = base::JSONText::UTF8;
  bool first = true;

  void key(std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(k);
    out.append("\":");
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    base::appendJSONString(out, v, text);
  }
  void num(std::string_view k, std::int64_t v) {
    key(k);
    out.append(fmt::format_int(v).str());
  }
  void flag(std::string_view k, bool v) {
    key(k);
    out.append(v ? "true" : "false");
  }
  void field(std::string_view k, const std::string& v) { str(k, v); }
  void field(std::string_view k, std::int64_t v) { num(k, v); }
  void field(std::string_view k, bool v) { flag(k, v); }
  void field(std::string_view k, const std::vector<model::ReleaseFile>& v) {
    list(k, v, [](Writer& w, const model::ReleaseFile& f) { w.fields(f); });
  }
  void field(std::string_view k, const std::vector<ReleaseBrief>& v) {
    list(k, v, [](Writer& w, const ReleaseBrief& b) { w.fields(b); });
  }
  void fields(const model::ReleaseFile& f) {
    model::visitFields(f, [this](std::string_view k, const auto& v) { field(k, v); });
  }
  void fields(const ReleaseBrief& b) { briefFields(b, [this](std::string_view k, const auto& v) { field(k, v); }); }
  // A list of objects, each written by fields(Writer&, item); "[]" when empty.
  template <class T, class F>
  void list(std::string_view k, const std::vector<T>& items, F fields) {
    key(k);
    out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      out.append(i ? ",{" : "{");
      Writer item{out, text};
      fields(item, items[i]);
      out.push_back('}');
    }
    out.push_back(']');
  }
};

}  // namespace

void appendJSONFields(std::string& out, const RepoState& r, base::JSONText text) {
  Writer w{out, text};
  w.str("fullName", r.FullName);
  w.str("description", r.Description);
  w.str("htmlUrl", r.HTMLURL);
  w.num("stars", r.Stars);
  w.str("language", r.Language);
  w.flag("archived", r.Archived);
  w.flag("owned", r.Owned);
  w.str("starredAt", r.StarredAt);
  w.str("latestTag", r.LatestTag);
  w.str("latestName", r.LatestName);
  w.str("releaseUrl", r.ReleaseURL);
  w.str("publishedAt", r.PublishedAt);
  w.flag("prerelease", r.Prerelease);
  w.field("assets", r.Assets);
  w.str("trackMode", r.TrackMode);
  w.field("releases", r.Releases);
  w.str("readmeSha", r.ReadmeSHA);
  w.str("readmeMessage", r.ReadmeMessage);
  w.str("readmeAuthor", r.ReadmeAuthor);
  w.str("readmeAt", r.ReadmeAt);
  w.str("readmeUrl", r.ReadmeURL);
  w.str("seenReadmeSha", r.SeenReadmeSHA);
  w.flag("noReadme", r.NoReadme);
  w.str("etag", r.ETag);
  w.str("seenTag", r.SeenTag);
  w.flag("noRelease", r.NoRelease);
  w.str("lastError", r.LastError);
  w.str("checkedAt", r.CheckedAt);
  w.flag("hasUpdate", r.HasNewUpdate());
  w.str("ignoredTag", r.IgnoredTag);
  w.flag("muted", r.Muted);
  w.str("rememberedAsset", r.RememberedAsset);
}

void to_json(ordered_json& j, const RepoState& r) {
  std::string text = "{";
  appendJSONFields(text, r);
  text.push_back('}');
  j = ordered_json::parse(text);
}

void from_json(const json& j, ReleaseBrief& b) {
  briefFields(b, [&](const char* k, auto& v) { readField(j, k, v); });
}

void from_json(const json& j, RepoState& r) {
  readField(j, "fullName", r.FullName);
  readField(j, "description", r.Description);
  readField(j, "htmlUrl", r.HTMLURL);
  readField(j, "stars", r.Stars);
  readField(j, "language", r.Language);
  readField(j, "archived", r.Archived);
  readField(j, "owned", r.Owned);
  readField(j, "starredAt", r.StarredAt);
  readField(j, "latestTag", r.LatestTag);
  readField(j, "latestName", r.LatestName);
  readField(j, "releaseUrl", r.ReleaseURL);
  readField(j, "publishedAt", r.PublishedAt);
  readField(j, "prerelease", r.Prerelease);
  readField(j, "assets", r.Assets);
  readField(j, "trackMode", r.TrackMode);
  readField(j, "releases", r.Releases);
  readField(j, "readmeSha", r.ReadmeSHA);
  readField(j, "readmeMessage", r.ReadmeMessage);
  readField(j, "readmeAuthor", r.ReadmeAuthor);
  readField(j, "readmeAt", r.ReadmeAt);
  readField(j, "readmeUrl", r.ReadmeURL);
  readField(j, "seenReadmeSha", r.SeenReadmeSHA);
  readField(j, "noReadme", r.NoReadme);
  readField(j, "etag", r.ETag);
  readField(j, "seenTag", r.SeenTag);
  readField(j, "noRelease", r.NoRelease);
  readField(j, "lastError", r.LastError);
  readField(j, "checkedAt", r.CheckedAt);
  readField(j, "hasUpdate", r.HasUpdate);
  readField(j, "ignoredTag", r.IgnoredTag);
  readField(j, "muted", r.Muted);
  readField(j, "rememberedAsset", r.RememberedAsset);
}

// ---- snapshot order ----

namespace {

struct SortKey {
  bool update;
  bool hasTime;
  base::SysTime at;
  std::int64_t stars;
  const std::string* name;
  RepoPtr rec;
};

bool lessFold(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lx = static_cast<unsigned char>(x >= 'A' && x <= 'Z' ? x + 32 : x);
    auto ly = static_cast<unsigned char>(y >= 'A' && y <= 'Z' ? y + 32 : y);
    return lx < ly;
  });
}

std::string keyOf(std::string_view fullName) { return base::toLowerASCII(fullName); }

}  // namespace

void sortSnapshot(std::vector<RepoPtr>& repos) {
  // Update times are parsed once per record rather than once per comparison.
  std::vector<SortKey> keys;
  keys.reserve(repos.size());
  for (auto& r : repos) {
    SortKey k{r->HasUpdate, false, {}, r->Stars, &r->FullName, r};
    if (const std::string& at = r->UpdateAt(); !at.empty()) {
      if (auto t = base::parseRFC3339(at)) {
        k.hasTime = true;
        k.at = *t;
      }
    }
    keys.push_back(std::move(k));
  }
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.update != b.update) return a.update;
    if (a.hasTime != b.hasTime) return a.hasTime;
    if (a.hasTime && a.at != b.at) return a.at > b.at;
    if (a.stars != b.stars) return a.stars > b.stars;
    return lessFold(*a.name, *b.name);
  });
  for (size_t i = 0; i < keys.size(); ++i) repos[i] = std::move(keys[i].rec);
}

// ---- Store ----

namespace {

// Adds the decoded record el to out, or why it could not be read to out.skipped.
void takeRecord(const json& el, size_t index, StateDoc& out) {
  if (el.is_null()) return;
  try {
    auto r = std::make_shared<RepoState>(el.get<RepoState>());
    if (r->FullName.empty()) return;
    r->HasUpdate = r->HasNewUpdate();
    out.repos[keyOf(r->FullName)] = std::move(r);
  } catch (const std::exception& e) {
    std::string name;
    if (el.is_object()) {
      if (auto it = el.find("fullName"); it != el.end() && it->is_string()) name = it->get<std::string>();
    }
    out.skipped.push_back(fmt::format("第 {} 条记录{}: {}", index + 1, name.empty() ? "" : "（" + name + "）",
                                      base::jsonErrorText(e)));
  }
}

size_t skipBlank(std::string_view text, size_t i, std::string_view also = "") {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n' ||
                             also.find(text[i]) != std::string_view::npos)) {
    ++i;
  }
  return i;
}

// One past the object or list that starts at text[i]; npos when the text ends first.
size_t compositeEnd(std::string_view text, size_t i) {
  int depth = 0;
  for (size_t k = i; k < text.size(); ++k) {
    char c = text[k];
    if (c == '"') {
      for (++k; k < text.size() && text[k] != '"'; ++k) {
        if (text[k] == '\\') ++k;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return k + 1;
    }
  }
  return std::string_view::npos;
}

// The position right after `"key":` at the top of a document the writer laid out; npos when
// there is none.
size_t valueOf(std::string_view text, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  for (size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    size_t i = skipBlank(text, at + quoted.size());
    if (i < text.size() && text[i] == ':') return skipBlank(text, i + 1);
  }
  return std::string_view::npos;
}

// What a document that does not parse as a whole (cut short, a stray byte) still holds: the
// save times, and each element of "repos" that parses on its own, up to the place where the
// list stops making sense.
void salvage(std::string_view text, StateDoc& out) {
  for (auto [key, target] : {std::pair{"updatedAt", &out.updatedAt}, std::pair{"lastRefresh", &out.lastRefresh}}) {
    size_t i = valueOf(text, key);
    if (i == std::string_view::npos || text[i] != '"') continue;
    size_t end = text.find('"', i + 1);
    if (end != std::string_view::npos) *target = std::string(text.substr(i + 1, end - i - 1));
  }
  size_t i = valueOf(text, "repos");
  if (i == std::string_view::npos || text[i] != '[') return;
  ++i;
  for (size_t index = 0;; ++index) {
    i = skipBlank(text, i, ",");
    if (i >= text.size() || text[i] == ']') return;
    if (text.substr(i, 4) == "null") {
      i += 4;
      continue;
    }
    if (text[i] != '{') {
      // Stray bytes: the next record starts at the next brace.
      size_t next = text.find_first_of("{]", i);
      out.skipped.push_back(fmt::format("第 {} 条记录前: 无法识别的内容", index + 1));
      if (next == std::string_view::npos) return;
      i = next;
      if (text[i] == ']') return;
    }
    size_t end = compositeEnd(text, i);
    if (end == std::string_view::npos) {
      out.skipped.push_back(fmt::format("第 {} 条记录: 文件在此处中断", index + 1));
      return;
    }
    try {
      takeRecord(json::parse(text.substr(i, end - i)), index, out);
    } catch (const std::exception& e) {
      out.skipped.push_back(fmt::format("第 {} 条记录: {}", index + 1, base::jsonErrorText(e)));
    }
    i = end;
  }
}

}  // namespace

base::Result<StateDoc> decodeState(std::string_view text) {
  StateDoc out;
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    out.damage = base::jsonErrorText(e);
    salvage(text, out);
    if (out.repos.empty()) return base::fail(out.damage);
    return out;
  }
  if (!doc.is_null() && !doc.is_object()) return base::fail("状态文件不是 JSON 对象");
  if (doc.is_null()) return out;
  for (auto [key, target] : {std::pair{"updatedAt", &out.updatedAt}, std::pair{"lastRefresh", &out.lastRefresh}}) {
    try {
      readField(doc, key, *target);
    } catch (const std::exception&) {
      // an unreadable time is an unknown one
    }
  }
  if (auto u = doc.find("unstarred"); u != doc.end() && u->is_array()) {
    for (const json& el : *u) {
      try {
        auto rec = el.is_object() ? el.find("repo") : el.end();
        if (rec == el.end()) continue;
        auto r = std::make_shared<RepoState>(rec->get<RepoState>());
        if (r->FullName.empty()) continue;
        r->HasUpdate = r->HasNewUpdate();
        std::string at;
        readField(el, "at", at);
        std::string key = keyOf(r->FullName);
        out.unstarred[key] = {std::move(r), std::move(at)};
      } catch (const std::exception&) {
        // an unreadable one is only a record kept in case of a new star
      }
    }
  }
  auto it = doc.find("repos");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return base::fail("repos 不是列表");
  for (size_t i = 0; i < it->size(); ++i) takeRecord((*it)[i], i, out);
  // Nothing of the records could be read: the file as a whole is unusable.
  if (out.repos.empty() && !out.skipped.empty()) return base::fail(out.skipped.front());
  return out;
}

base::Result<std::unique_ptr<Store>> Store::Open(const fs::path& path, base::LogFn logf) {
  std::unique_ptr<Store> st(new Store(path, std::move(logf)));
  auto data = base::readFile(path);
  if (!data) {
    if (base::is(data.error(), base::ErrNoFile)) return st;
    return base::fail(base::wrap("读取状态文件失败", data.error()));
  }
  st->decode(std::move(*data));
  return st;
}

base::Result<std::unique_ptr<Store>> Store::OpenInBackground(const fs::path& path, base::LogFn logf,
                                                             std::function<void()> loaded) {
  std::unique_ptr<Store> st(new Store(path, std::move(logf)));
  if (auto r = base::checkReadable(path); !r) {
    if (base::is(r.error(), base::ErrNoFile)) {
      if (loaded) loaded();
      return st;
    }
    return base::fail(base::wrap("读取状态文件失败", r.error()));
  }
  st->loading_ = true;
  st->loader_ = std::thread([s = st.get(), loaded = std::move(loaded)]() mutable {
    // The start-up goes on beside it and should not wait for the CPU.
    base::lowerThisThreadPriority();
    auto data = base::readFile(s->path_);
    if (data) {
      s->decode(std::move(*data));
    } else if (!base::is(data.error(), base::ErrNoFile)) {
      s->setAside("读取状态文件失败", data.error());
    }
    if (loaded) loaded();
    {
      std::lock_guard lock(s->loadMu_);
      s->loading_ = false;
    }
    s->loadCv_.notify_all();
  });
  return st;
}

Store::~Store() {
  if (loader_.joinable()) loader_.join();
}

void Store::decode(std::string data) {
  auto doc = decodeState(data);
  if (!doc) {
    data = std::string();
    setAside("状态文件损坏", doc.error());
    return;
  }
  const bool damaged = !doc->skipped.empty() || !doc->damage.empty();
  if (damaged) {
    // What could not be read stays in a copy; the file itself is rewritten with the rest soon.
    for (const std::string& why : doc->skipped) logf_("跳过无法读取的状态记录: {}", why);
    auto copy = base::copyAside(path_, data);
    logf_("状态文件部分损坏{}，保留可读的 {} 条记录，{}", doc->damage.empty() ? "" : "（" + doc->damage + "）",
          doc->repos.size(), copy ? "原文件已备份为 " + base::pathToUTF8(copy->filename()) : "备份失败: " + copy.error().text);
  }
  data = std::string();
  std::unique_lock lock(mu_);
  if (damaged) {
    changes_ = 1;
    saveCv_.notify_one();
  }
  repos_ = std::move(doc->repos);
  for (auto& [key, e] : doc->unstarred) {
    if (auto t = base::parseRFC3339(e.second); t && !repos_.contains(key)) unstarred_[key] = {std::move(e.first), *t};
  }
  born_.reserve(repos_.size());
  for (auto& [key, r] : repos_) born_[r.get()] = 0;
  if (auto t = base::parseRFC3339(doc->updatedAt)) updatedAt_ = openedAt_ = *t;
  if (auto t = base::parseRFC3339(doc->lastRefresh)) lastRefresh_ = *t;
}

void Store::setAside(std::string_view what, const base::Error& e) {
  auto aside = base::moveAside(path_);
  if (aside) logf_("{}，已备份为 {}: {}", what, base::pathToUTF8(aside->filename()), e.text);
  else logf_("{}，备份失败（{}）: {}", what, aside.error().text, e.text);
}

void Store::awaitLoad() const {
  std::unique_lock lock(loadMu_);
  loadCv_.wait(lock, [&] { return !loading_; });
}

bool Store::WaitLoaded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(loadMu_);
  return loadCv_.wait_for(lock, limit, [&] { return !loading_; });
}

std::vector<RepoPtr> Store::SnapshotShared() const {
  awaitLoad();
  std::vector<RepoPtr> out;
  std::shared_ptr<const std::vector<RepoPtr>> cached;
  std::uint64_t gen;
  {
    std::shared_lock lock(mu_);
    gen = changes_;
    {
      std::lock_guard order(orderMu_);
      if (ordered_ && orderedGen_ == gen) cached = ordered_;
    }
    if (!cached) {
      out.reserve(repos_.size());
      for (auto& [key, r] : repos_) out.push_back(r);
    }
  }
  if (cached) return *cached;
  sortSnapshot(out);
  std::lock_guard order(orderMu_);
  if (!ordered_ || gen >= orderedGen_) {
    ordered_ = std::make_shared<const std::vector<RepoPtr>>(out);
    orderedGen_ = gen;
  }
  return out;
}

std::vector<RepoState> Store::Snapshot() const {
  auto shared = SnapshotShared();
  std::vector<RepoState> out;
  out.reserve(shared.size());
  for (auto& r : shared) out.push_back(*r);
  return out;
}

std::optional<RepoState> Store::Get(std::string_view fullName) const {
  awaitLoad();
  RepoPtr r;
  {
    std::shared_lock lock(mu_);
    auto it = repos_.find(keyOf(fullName));
    if (it == repos_.end()) return std::nullopt;
    r = it->second;
  }
  return *r;
}

std::uint64_t Store::Version() const {
  awaitLoad();
  std::shared_lock lock(mu_);
  return changes_;
}

Listing Store::List(std::optional<std::uint64_t> since) const {
  Listing out;
  {
    // The version first: records replaced after it only widen what counts as changed.
    std::shared_lock lock(mu_);
    out.version = changes_;
  }
  out.repos = SnapshotShared();
  std::shared_lock lock(mu_);
  if (!since || *since > changes_ || *since < forgotten_) {
    // Versions the snapshot may be ahead of out.version: callers ask again from out.version.
    return out;
  }
  out.delta = true;
  out.changed.resize(out.repos.size());
  for (size_t i = 0; i < out.repos.size(); ++i) {
    auto it = born_.find(out.repos[i].get());
    // A record no longer held was replaced after the snapshot: it counts as changed.
    out.changed[i] = it == born_.end() || it->second > *since;
  }
  for (auto& [at, name] : removed_) {
    if (at > *since) out.removed.push_back(name);
  }
  return out;
}

void Store::installedLocked(const RepoPtr& rec, const RepoState* old) {
  if (old) born_.erase(old);
  born_[rec.get()] = changes_;
}

void Store::removedLocked(const RepoState* old) {
  auto it = born_.find(old);
  if (it == born_.end()) return;
  born_.erase(it);
  constexpr size_t keep = 4096;
  removed_.emplace_back(changes_, old->FullName);
  while (removed_.size() > keep) {
    forgotten_ = removed_.front().first;
    removed_.pop_front();
  }
}

void Store::touchLocked() {
  // Only the first change after a save wakes the loop: a burst costs it one wake-up.
  if (changes_++ == saved_) saveCv_.notify_one();
  updatedAt_ = std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now());
}

bool Store::Mutate(std::string_view fullName, const std::function<void(RepoState&)>& fn) {
  awaitLoad();
  std::string key = keyOf(fullName);
  std::unique_lock lock(mu_);
  auto it = repos_.find(key);
  if (it == repos_.end()) return false;
  // Readers may still hold the old record; the change goes into a fresh copy.
  auto r = std::make_shared<RepoState>(*it->second);
  fn(*r);
  deriveLatest(*r, includePrereleases_);
  r->HasUpdate = r->HasNewUpdate();
  touchLocked();
  installedLocked(r, it->second.get());
  it->second = std::move(r);
  return true;
}

SyncOutcome Store::SyncStarred(const std::vector<RepoMeta>& metas) {
  awaitLoad();
  SyncOutcome out;
  std::unique_lock lock(mu_);
  const base::SysTime now = std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now());
  std::erase_if(unstarred_, [&](const auto& e) { return now - e.second.second > UnstarredKeep; });
  std::unordered_map<std::string, RepoPtr> next;
  next.reserve(metas.size());
  for (const RepoMeta& m : metas) {
    std::string key = keyOf(m.FullName);
    RepoPtr known;
    if (auto it = repos_.find(key); it != repos_.end()) {
      known = it->second;
    } else if (auto gone = unstarred_.find(key); gone != unstarred_.end()) {
      known = gone->second.first;  // starred again: its marks come back
      unstarred_.erase(gone);
      ++out.restored;
    }
    RepoPtr rec;
    if (known) {
      const RepoState& old = *known;
      const std::string& starredAt = m.StarredAt.empty() ? old.StarredAt : m.StarredAt;
      if (old.Description == m.Description && old.HTMLURL == m.HTMLURL && old.Stars == m.Stars &&
          old.Language == m.Language && old.Archived == m.Archived && old.Owned == m.Owned &&
          old.StarredAt == starredAt) {
        rec = known;  // unchanged records keep their identity
      } else {
        auto r = std::make_shared<RepoState>(old);
        r->Description = m.Description;
        r->HTMLURL = m.HTMLURL;
        r->Stars = m.Stars;
        r->Language = m.Language;
        r->Archived = m.Archived;
        r->Owned = m.Owned;
        r->StarredAt = starredAt;
        rec = std::move(r);
      }
    } else {
      auto r = std::make_shared<RepoState>();
      r->FullName = m.FullName;
      r->Description = m.Description;
      r->HTMLURL = m.HTMLURL;
      r->Stars = m.Stars;
      r->Language = m.Language;
      r->Archived = m.Archived;
      r->Owned = m.Owned;
      r->StarredAt = m.StarredAt;
      r->TrackMode = ModeRelease;
      rec = std::move(r);
    }
    next[std::move(key)] = std::move(rec);
  }
  size_t missing = 0;
  for (auto& [key, rec] : repos_) missing += !next.contains(key);
  // An empty or halved list is more often a fault of the reply than the user's doing: the
  // missing records stay until the next list says the same.
  const bool shrank = missing > 0 && (next.empty() || next.size() * 2 < repos_.size());
  const bool holdBack = shrank && !heldBack_;
  heldBack_ = holdBack;
  touchLocked();
  for (auto& [key, rec] : next) {
    auto it = repos_.find(key);
    const RepoState* old = it == repos_.end() ? nullptr : it->second.get();
    if (old == rec.get()) continue;
    if (old) born_.erase(old);
    installedLocked(rec, nullptr);
  }
  for (auto& [key, rec] : repos_) {
    if (next.contains(key)) continue;
    if (holdBack) {
      next.emplace(key, rec);
      ++out.heldBack;
      continue;
    }
    removedLocked(rec.get());
    unstarred_[key] = {rec, now};
    ++out.unstarred;
  }
  repos_.swap(next);
  lock.unlock();
  // `next` (the old records) is released here, outside the lock.
  return out;
}

bool Store::MarkSeen(std::string_view fullName) {
  return Mutate(fullName, [](RepoState& r) {
    std::string_view m = r.Mode();
    if (m == ModeReadme) {
      if (!r.ReadmeSHA.empty()) r.SeenReadmeSHA = r.ReadmeSHA;
    } else if (m == ModeRelease) {
      if (!r.LatestTag.empty()) {
        r.SeenTag = r.LatestTag;
        r.IgnoredTag.clear();
      }
    }
  });
}

bool Store::SetMuted(std::string_view fullName, bool muted) {
  return Mutate(fullName, [muted](RepoState& r) { r.Muted = muted; });
}

bool Store::SetIncludePrereleases(bool on) {
  awaitLoad();
  std::unique_lock lock(mu_);
  if (on == includePrereleases_) return false;
  includePrereleases_ = on;
  std::vector<std::pair<RepoPtr*, RepoPtr>> changed;
  for (auto& [key, rec] : repos_) {
    auto r = std::make_shared<RepoState>(*rec);
    deriveLatest(*r, on);
    r->HasUpdate = r->HasNewUpdate();
    if (*r != *rec) changed.emplace_back(&rec, std::move(r));
  }
  if (changed.empty()) return false;
  touchLocked();
  for (auto& [slot, r] : changed) {
    installedLocked(r, slot->get());
    *slot = std::move(r);
  }
  return true;
}

base::SysTime Store::LastRefresh() const {
  awaitLoad();
  std::shared_lock lock(mu_);
  return lastRefresh_;
}

void Store::SetLastRefresh(base::SysTime at) {
  awaitLoad();
  std::unique_lock lock(mu_);
  lastRefresh_ = at;
  // Saved with the next flush; the records did not change.
  if (changes_++ == saved_) saveCv_.notify_one();
}

base::SysTime Store::LastUpdated() const {
  awaitLoad();
  std::shared_lock lock(mu_);
  return updatedAt_;
}

base::SysTime Store::OpenedAt() const {
  awaitLoad();
  std::shared_lock lock(mu_);
  return openedAt_;
}

size_t Store::size() const {
  awaitLoad();
  std::shared_lock lock(mu_);
  return repos_.size();
}

void Store::OnSaveResult(std::function<void(const base::Error*)> done) {
  std::lock_guard lock(saveObsMu_);
  onSave_ = std::move(done);
}

base::Result<void> Store::Flush() {
  bool wrote = false;
  auto r = flushOnce(wrote);
  if (wrote) {
    std::function<void(const base::Error*)> done;
    {
      std::lock_guard lock(saveObsMu_);
      done = onSave_;
    }
    if (done) done(r ? nullptr : &r.error());
  }
  return r;
}

base::Result<void> Store::flushOnce(bool& wrote) {
  awaitLoad();
  std::lock_guard save(saveMu_);
  std::vector<RepoPtr> recs;
  std::vector<std::pair<RepoPtr, base::SysTime>> gone;
  std::uint64_t gen;
  base::SysTime at, lastRefresh;
  {
    std::shared_lock lock(mu_);
    if (changes_ == saved_) return {};
    wrote = true;
    gen = changes_;
    at = updatedAt_;
    lastRefresh = lastRefresh_;
    recs.reserve(repos_.size());
    for (auto& [key, r] : repos_) recs.push_back(r);
    gone.reserve(unstarred_.size());
    for (auto& [key, e] : unstarred_) gone.push_back(e);
  }

  // Everything below runs outside mu_: readers and writers go on while the file is written.
  std::string data;
  try {
    data.reserve(recs.size() * 1024 + 64);
    data.append("{\"version\":1,\"updatedAt\":");
    base::appendJSONString(data, base::formatRFC3339OrEmpty(at));
    data.append(",\"lastRefresh\":");
    base::appendJSONString(data, base::formatRFC3339OrEmpty(lastRefresh));
    data.append(",\"repos\":[");
    for (size_t i = 0; i < recs.size(); ++i) {
      data.append(i ? ",{" : "{");
      appendJSONFields(data, *recs[i]);
      data.push_back('}');
    }
    data.append("],\"unstarred\":[");
    for (size_t i = 0; i < gone.size(); ++i) {
      data.append(i ? ",{\"at\":" : "{\"at\":");
      base::appendJSONString(data, base::formatRFC3339OrEmpty(gone[i].second));
      data.append(",\"repo\":{");
      appendJSONFields(data, *gone[i].first);
      data.append("}}");
    }
    data.append("]}");
  } catch (const std::exception& e) {
    return base::fail(base::wrap("序列化状态失败", base::Error{e.what()}));
  }
  recs.clear();

  if (path_.has_parent_path()) {
    if (auto r = base::makeDirs(path_.parent_path(), fs::perms::owner_all); !r)
      return base::fail(base::wrap("创建状态目录失败", r.error()));
  }
  if (auto r = base::writeFileAtomic(path_, data, 0600); !r) {
    const auto* stage = base::as<base::AtomicStage>(r.error());
    bool renaming = stage && *stage == base::AtomicStage::Rename;
    return base::fail(base::wrap(renaming ? "保存状态文件失败" : "写入状态文件失败", r.error()));
  }

  // Only the changes contained in the file count as saved; later ones keep the store dirty.
  std::unique_lock lock(mu_);
  if (gen > saved_) saved_ = gen;
  return {};
}

void Store::SaveLoop(std::chrono::milliseconds gather) {
  // No timer while nothing changes: a program left in the background for days sleeps here.
  bool failing = false;
  for (;;) {
    {
      std::shared_lock lock(mu_);
      if (!failing) saveCv_.wait(lock, [&] { return stopSaving_ || changes_ != saved_; });
      if (saveCv_.wait_for(lock, gather, [&] { return stopSaving_; })) return;
    }
    auto r = Flush();
    failing = !r;
    if (!r) logf_("保存状态失败: {}", r.error().text);
  }
}

void Store::StopSaving() {
  {
    std::unique_lock lock(mu_);
    stopSaving_ = true;
  }
  saveCv_.notify_all();
}

}  // namespace starloom::store
