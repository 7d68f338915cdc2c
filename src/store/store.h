// Tracking state of every starred repository (state.json) and the rules that derive the
// track mode, the unseen-update flag and the update time from a record's fields.
//
// Records are held as immutable shared values: a change replaces the record with a changed
// copy, so snapshots and flushes copy only pointers under the lock and every record handed
// out stays independent of the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/time.h"
#include "model/release_file.h"

namespace starloom::store {

inline constexpr const char* ModeRelease = "release";
inline constexpr const char* ModeReadme = "readme";
inline constexpr const char* ModeNone = "none";

struct ReleaseBrief {
  std::string Tag;
  std::string Name;
  std::string PublishedAt;
  std::string HTMLURL;
  bool Prerelease = false;
  // Kept only for a release that can become the latest one under either pre-release rule.
  std::vector<model::ReleaseFile> Assets;
  bool operator==(const ReleaseBrief&) const = default;
};

struct RepoState {
  std::string FullName;
  std::string Description;
  std::string HTMLURL;
  std::int64_t Stars = 0;
  std::string Language;
  bool Archived = false;
  bool Owned = false;
  // When the user starred it (RFC 3339 in UTC); "" when never told.
  std::string StarredAt;

  std::string LatestTag;
  std::string LatestName;
  std::string ReleaseURL;
  std::string PublishedAt;
  bool Prerelease = false;
  std::vector<model::ReleaseFile> Assets;
  std::string TrackMode;
  std::vector<ReleaseBrief> Releases;

  std::string ReadmeSHA;
  std::string ReadmeMessage;
  std::string ReadmeAuthor;
  std::string ReadmeAt;
  std::string ReadmeURL;
  std::string SeenReadmeSHA;
  bool NoReadme = false;

  std::string ETag;
  std::string SeenTag;
  bool NoRelease = false;
  std::string LastError;
  std::string CheckedAt;
  bool HasUpdate = false;  // kept equal to HasNewUpdate() by the store
  std::string IgnoredTag;
  bool Muted = false;  // still checked, never new
  // Name pattern of the file the user chose over the automatic pick ("" when none).
  std::string RememberedAsset;

  // "release", "readme" or "none"; any other stored value counts as "release".
  std::string_view Mode() const;
  // Never for a muted record, nor for a latest release older than one already seen.
  bool HasNewUpdate() const;
  // The time of the latest tracked event ("" in mode "none").
  const std::string& UpdateAt() const;

  bool operator==(const RepoState&) const = default;
};

// Every key always written, in the file's order.
// The keys and values of r without the surrounding braces, compact, as the file and the state
// reply write them; built directly, without a JSON tree.
void appendJSONFields(std::string& out, const RepoState& r, base::JSONText text = base::JSONText::UTF8);
void to_json(nlohmann::ordered_json& j, const RepoState& r);
void to_json(nlohmann::ordered_json& j, const ReleaseBrief& b);
// Lenient: unknown keys ignored, missing keys and null keep the empty value.
void from_json(const nlohmann::json& j, RepoState& r);
void from_json(const nlohmann::json& j, ReleaseBrief& b);

// The listing data of one starred repository, handed to SyncStarred.
struct RepoMeta {
  std::string FullName;
  std::string Description;
  std::string HTMLURL;
  std::int64_t Stars = 0;
  std::string Language;
  bool Archived = false;
  bool Owned = false;
  std::string StarredAt;  // "" when the list did not say: the stored time stays
};

using RepoPtr = std::shared_ptr<const RepoState>;

// The position of the latest release in a list ordered newest first: the first one when
// pre-releases count, else the first that is not a pre-release (the first when all are).
template <class R, class IsPre>
size_t latestIndex(const std::vector<R>& releases, bool includePrereleases, IsPre isPre) {
  if (includePrereleases) return 0;
  for (size_t i = 0; i < releases.size(); ++i) {
    if (!isPre(releases[i])) return i;
  }
  return 0;
}

// The files worth keeping per release: those of the release each rule would pick, nothing
// for the others (so the rule can change without fetching again).
void keepCandidateAssets(std::vector<ReleaseBrief>& releases);

// In mode "release" with a release list: the latest-release fields (tag, name, page, time,
// pre-release mark, files) from the list by the rule; the first latest tag becomes the seen one.
void deriveLatest(RepoState& r, bool includePrereleases);

// Sorts into snapshot order: unseen updates first, then the later update time (a record
// with a time before one without), more stars, lower-cased name ascending.
void sortSnapshot(std::vector<RepoPtr>& repos);

// The records of a state document, keyed by lower-cased full name, and its save time; fails
// when nothing in the text reads as a state document. What Open reads from the file. Read
// record by record: a record that cannot be read is skipped (and told in `skipped`) and the
// others are kept, also those before the place where a cut or damaged file stops parsing.
struct StateDoc {
  std::unordered_map<std::string, RepoPtr> repos;
  std::string updatedAt;
  std::string lastRefresh;
  std::vector<std::string> skipped;  // why each unreadable record was skipped, in file order
  std::string damage;                // why the document as a whole did not parse; "" when it did
  // Records of repositories no longer starred, with the time they left the list (RFC 3339).
  std::unordered_map<std::string, std::pair<RepoPtr, std::string>> unstarred;
};

// How long the record of a repository no longer starred is kept, so that starring it again
// brings back its marks (seen, muted, the remembered file).
inline constexpr auto UnstarredKeep = std::chrono::hours(24 * 30);

// What a starred-list sync did beyond bringing the listed records up to date.
struct SyncOutcome {
  // Records of repositories missing from a list that shrank to nothing or by more than half
  // at once: kept as they are until the next sync confirms the list.
  size_t heldBack = 0;
  size_t unstarred = 0;  // records set aside as no longer starred
  size_t restored = 0;   // records of repositories starred again, brought back with their marks
};
base::Result<StateDoc> decodeState(std::string_view text);

// The records in snapshot order at one version of the store, and, when asked for the
// changes since an earlier version that the store can still tell, which of them changed
// since then and the names of the records removed since then.
struct Listing {
  std::uint64_t version = 0;
  std::vector<RepoPtr> repos;  // snapshot order
  bool delta = false;          // `changed` and `removed` answer the question
  std::vector<bool> changed;   // parallel to repos: replaced or added after `since`
  std::vector<std::string> removed;  // full names as the removed records spelled them
};

class Store {
 public:
  // A missing file gives an empty store; an unreadable one fails; a corrupt one is moved
  // to state.json.broken and gives an empty store.
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path, base::LogFn logf);
  // The same, but the file is read and decoded on a thread of its own: the store is handed
  // back at once, and every operation waits until the records are in (loaded runs then, on
  // that thread). A file that cannot be opened still fails here; one that fails while it is
  // read is moved aside like a corrupt one. (Reading megabytes into fresh memory costs its
  // page faults, which on some virtual machines take longer than the rest of start-up.)
  static base::Result<std::unique_ptr<Store>> OpenInBackground(const std::filesystem::path& path, base::LogFn logf,
                                                               std::function<void()> loaded = {});
  // False when the records are still being decoded after limit.
  bool WaitLoaded(std::chrono::milliseconds limit) const;
  ~Store();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Copies of every record, in snapshot order.
  std::vector<RepoState> Snapshot() const;
  // The same records as immutable shared values (never changed after they are handed
  // out), in snapshot order; lets readers skip the deep copy and recognise unchanged
  // records by identity.
  std::vector<RepoPtr> SnapshotShared() const;
  // The change counter: 0 after opening, +1 for every change.
  std::uint64_t Version() const;
  // The snapshot with its version; with since, also what changed after that version (delta
  // false when since is ahead of the store or older than the changes it still remembers).
  Listing List(std::optional<std::uint64_t> since = std::nullopt) const;
  // Lookup by full name, without regard to letter case.
  std::optional<RepoState> Get(std::string_view fullName) const;
  // Runs fn on the stored record under the write lock (fn must not call back into the
  // store or block), then derives the latest release and recomputes HasUpdate and marks the
  // store changed. False when no record has that name.
  bool Mutate(std::string_view fullName, const std::function<void(RepoState&)>& fn);
  // Replaces the record set by the listed repositories; tracking fields of known ones stay.
  // A list that shrank suspiciously keeps the missing records until the next sync says the
  // same; records of repositories no longer starred are kept aside for UnstarredKeep.
  SyncOutcome SyncStarred(const std::vector<RepoMeta>& metas);
  // Marks the current release or README commit as seen.
  bool MarkSeen(std::string_view fullName);
  bool SetMuted(std::string_view fullName, bool muted);
  // Which rule picks the latest release; a change re-derives every record from its stored
  // release list. True when a record changed.
  bool SetIncludePrereleases(bool on);
  // When the last refresh run ended; kept in the file. The zero time point when unknown.
  base::SysTime LastRefresh() const;
  void SetLastRefresh(base::SysTime at);
  // Time of the last change; the zero time point when unknown.
  base::SysTime LastUpdated() const;
  // The time of the last change as the file said when the store was opened.
  base::SysTime OpenedAt() const;
  // Writes state.json atomically when something changed since the last successful flush.
  base::Result<void> Flush();
  // done(error or null) runs after every flush that had something to write, outside the
  // store's locks.
  void OnSaveResult(std::function<void(const base::Error*)> done);
  // Sleeps until something changes, waits gather more for the rest of a burst, then flushes;
  // a failure is logged and tried again every gather until a save succeeds. Returns once
  // StopSaving was called.
  void SaveLoop(std::chrono::milliseconds gather);
  void StopSaving();

  const std::filesystem::path& path() const { return path_; }
  size_t size() const;

 private:
  Store(std::filesystem::path path, base::LogFn logf) : path_(std::move(path)), logf_(std::move(logf)) {}
  void touchLocked();
  // Records the version at which rec entered the store; forgets old when it is given.
  void installedLocked(const RepoPtr& rec, const RepoState* old);
  void removedLocked(const RepoState* old);
  void decode(std::string data);
  base::Result<void> flushOnce(bool& wrote);
  // Moves the unusable file to state.json.broken (or the next free numbered name; what went
  // wrong in the log) and keeps the store empty.
  void setAside(std::string_view what, const base::Error& e);
  void awaitLoad() const;

  const std::filesystem::path path_;  // constant after Open
  const base::LogFn logf_;            // constant after Open
  mutable std::mutex saveMu_;         // one flush at a time; taken before mu_
  mutable std::mutex saveObsMu_;      // never held with another lock of the store
  std::function<void(const base::Error*)> onSave_;  // guarded by saveObsMu_
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, RepoPtr> repos_;  // guarded by mu_; key: lower-cased full name
  // Records no longer in the starred list and when they left it; same keys.
  std::unordered_map<std::string, std::pair<RepoPtr, base::SysTime>> unstarred_;  // guarded by mu_
  bool heldBack_ = false;  // guarded by mu_; the last sync kept the records a shrunken list lacked
  base::SysTime updatedAt_{};         // guarded by mu_
  base::SysTime openedAt_{};          // guarded by mu_; updatedAt_ as loaded
  base::SysTime lastRefresh_{};       // guarded by mu_
  bool includePrereleases_ = false;   // guarded by mu_
  std::uint64_t changes_ = 0;         // guarded by mu_; +1 per change
  std::uint64_t saved_ = 0;           // guarded by mu_; the `changes_` value the file on disk covers
  bool stopSaving_ = false;           // guarded by mu_
  // Wakes the save loop: the first change after a save, and the stop.
  std::condition_variable_any saveCv_;
  // The version at which each held record entered the store (records from the file: 0).
  std::unordered_map<const RepoState*, std::uint64_t> born_;  // guarded by mu_
  // Records removed, newest last, with the version of their removal; bounded, and changes
  // since a version older than `forgotten_` can no longer be told.
  std::deque<std::pair<std::uint64_t, std::string>> removed_;  // guarded by mu_
  std::uint64_t forgotten_ = 0;                                // guarded by mu_
  // Set while the file is decoded in the background; cleared once, under loadMu_.
  mutable std::mutex loadMu_;
  mutable std::condition_variable loadCv_;
  bool loading_ = false;  // guarded by loadMu_
  std::thread loader_;
  // The last snapshot order, reused until the next change; taken after mu_, never before.
  mutable std::mutex orderMu_;
  mutable std::shared_ptr<const std::vector<RepoPtr>> ordered_;  // guarded by orderMu_
  mutable std::uint64_t orderedGen_ = 0;                         // guarded by orderMu_; `changes_` it reflects
};

}  // namespace starloom::store
