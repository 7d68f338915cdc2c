// The refresh engine: one refresh run at a time over every starred repository with a bounded
// pool of workers, the per-repository release/README check, and the short-lived caches behind
// the detail drawer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/ttl_cache.h"
#include "base/built_for.h"
#include "config/settings.h"
#include "net/http.h"
#include "github/client.h"
#include "store/store.h"

namespace starloom::manager {

struct Progress {
  std::string Phase;  // "starred", "checking", "idle"; "" before the first run
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::string Current;
  std::int64_t Updated = 0;
  std::int64_t Failed = 0;
  std::string StartedAt;
  std::string FinishedAt;
  bool Automatic = false;  // the latest run was started by the schedule, not the user
  // Why the latest run stopped early on an error ("" when it did not), where its fix is and
  // the technical text; kept until the next run starts.
  std::string Failure;
  std::string FailureFix;
  std::string FailureDetail;
  bool operator==(const Progress&) const = default;
};
template <class J>
void to_json(J& j, const Progress& p) {
  j = J{{"phase", p.Phase},     {"done", p.Done},       {"total", p.Total},
        {"current", p.Current}, {"updated", p.Updated}, {"failed", p.Failed},
        {"startedAt", p.StartedAt}, {"finishedAt", p.FinishedAt}, {"automatic", p.Automatic},
        {"failure", p.Failure}, {"failureFix", p.FailureFix}, {"failureDetail", p.FailureDetail}};
}

// A failure in the page's words: what happened, where the fix is, the technical text.
struct FailureWords {
  std::string Text;
  std::string Fix;
  std::string Detail;
};

struct Summary {
  std::int64_t Total = 0;
  std::int64_t Updated = 0;
  std::int64_t Failed = 0;
  std::int64_t NoRelease = 0;
  std::int64_t DurationMs = 0;
  bool Aborted = false;
  std::string Message;
  bool Automatic = false;
  std::vector<std::string> News;  // repositories this run found something new for, in check order
};
template <class J>
void to_json(J& j, const Summary& s) {
  j = J{{"total", s.Total},         {"updated", s.Updated},       {"failed", s.Failed},
        {"noRelease", s.NoRelease}, {"durationMs", s.DurationMs}, {"aborted", s.Aborted},
        {"message", s.Message},     {"automatic", s.Automatic}, {"news", s.News}};
}

// What a run reports, as it happens; any member may be empty. Called from the run's tasks
// without any lock of the manager held.
struct Observer {
  std::function<void(const Progress&)> progress;
  std::function<void()> listChanged;  // the tracked list or a record changed
  std::function<void(const Summary&, const github::RateInfo& rate, const std::string& user)> done;
  std::function<void(const base::Error&)> aborted;  // the run stops early for this error
  // The hosting service asked to slow down: nothing is sent to it for wait, then the requests
  // go on (the refused ones again).
  std::function<void(std::chrono::seconds wait)> slowedDown;
  // The words kept in a repository's record for a failure; the error's own text when unset.
  std::function<std::string(const base::Error&)> describe;
  // The words for a failure that stops the run; the error's own text when unset.
  std::function<FailureWords(const base::Error&)> explain;
};

// Why a run was not started.
extern const base::Error ErrNoToken;  // "请先在设置中填写 GitHub Token"
extern const base::Error ErrBusy;     // "正在刷新中，请稍候"
// The release a record names has no release on the service any more; its text names the tag.
extern const base::Error ErrReleaseGone;

// Worker limit for a configured concurrency: 1..16 as given, else 8. It is also the most
// requests sent to the hosting service at once.
int workerLimit(std::int64_t concurrency);
// Releases asked for and kept per repository: 1..5 as given, else 3.
int recentCount(std::int64_t configured);

// What the detail drawer shows for one repository.
struct Detail {
  std::string Mode;  // "release", "readme" or "none", as fetched
  std::shared_ptr<const std::vector<github::Release>> Releases;  // non-draft, newest first; never null
  std::optional<github::Commit> Readme;
};

// Text "" when the repository has no README.
using ReadmeText = github::ReadmeText;

class Manager {
 public:
  // Cache entries are used while younger than this; each cache holds at most CacheCap.
  static constexpr std::chrono::seconds CacheTTL{300};
  static constexpr size_t CacheCap = 200;
  static constexpr std::chrono::milliseconds ProgressSpacing{150};
  // Overall limit of each request of the REST client.
  static constexpr std::chrono::milliseconds RequestTimeout{60000};

  // From this many repositories on, a run checks them in batched queries (github/batch.h)
  // and asks REST only about those that changed or were never checked: below it, one
  // conditional REST request per repository stays well within the service's per-minute limits
  // and brings every file's digest.
  static constexpr std::size_t BatchFrom = 200;

  // requestTimeout is the REST client's overall limit per request; tests shorten it, and
  // lower batchFrom.
  Manager(std::shared_ptr<const config::Settings> settings, store::Store& st, Observer observer, base::LogFn logf,
          std::chrono::milliseconds requestTimeout = RequestTimeout, std::size_t batchFrom = BatchFrom);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The REST client for the current settings; built again only when token, API base or
  // connection settings change.
  std::shared_ptr<github::Client> Client() const;

  bool Refreshing() const;
  manager::Progress Progress() const;
  // The zero time point when no run has ended and the store knew no change time.
  base::SysTime LastRefresh() const;
  // The saved login, else the one a run learned under the same settings.
  std::string User() const;
  github::RateInfo Rate() const;
  // Cancels the running run, if any.
  void Cancel();
  // Who asked for a run; an automatic one is marked in its progress and summary.
  enum class Trigger { User, Schedule };
  // Claims the run and carries it out on a task of the manager's own; fails with ErrNoToken or
  // ErrBusy when no run was started.
  base::Result<void> Start(bool force, Trigger trigger = Trigger::User);
  // One complete run on the caller's task; returns when it has ended. A cancelled or
  // quota-aborted run succeeds.
  base::Result<void> Refresh(bool force);

  base::Result<manager::Detail> Detail(const base::Ctx& ctx, std::string_view repo);
  base::Result<ReadmeText> Readme(const base::Ctx& ctx, std::string_view repo);
  // The record with the files of its latest release ready for a verified download. When one
  // of them came from a batched query (its digest never asked for), the release is first
  // fetched by its tag through REST and its files, with their digests and current addresses,
  // recorded. ErrReleaseGone when the service has no release with that tag any more.
  base::Result<store::RepoState> DownloadableFiles(const base::Ctx& ctx, std::string_view repo);
  // Marks the current release or README commit as seen; "state-changed" when found.
  bool MarkSeen(std::string_view repo);
  // Mutes or unmutes a repository; "state-changed" when found.
  bool SetMuted(std::string_view repo, bool muted);
  // Has the store pick every latest release by the current settings' pre-release rule, from
  // what it holds; "state-changed" when a record changed.
  void ApplyPrereleaseRule();

 private:
  struct CheckResult {
    bool updated = false;
    bool fresh = false;  // the news is new since the check before
    bool noRelease = false;
    std::optional<base::Error> err;
  };
  struct Run;
  class Closing;

  // Marks a run as started, or says why none may start.
  base::Result<std::unique_ptr<Run>> claim(Trigger trigger = Trigger::User);
  base::Result<void> execute(Run& run, bool force);
  // The end of every claimed run: idle progress, saved state, the summary sent, the claim let go.
  void close(Run& run, Summary& sum);
  config::Snapshot config() const { return settings_->Current(); }
  void reportProgress(const manager::Progress& p) const;
  void reportListChanged() const;
  std::string describe(const base::Error& e) const;
  // Keeps why the run stopped in the progress and returns its words.
  std::string runFailed(const base::Error& e);
  CheckResult checkOne(const base::Ctx& ctx, bool force, const store::RepoState& rec);
  CheckResult checkReadme(const base::Ctx& ctx, const std::string& checkedAt, const store::RepoState& rec);
  CheckResult checkFailed(const base::Ctx& ctx, const std::string& checkedAt, const store::RepoState& rec,
                          const base::Error& err, bool readme);
  // The outcomes of a check, whichever way the data came. recordReleases: nullopt when the
  // list holds no published release; fromQuery: the files came without their digests.
  std::optional<CheckResult> recordReleases(const store::RepoState& rec, const std::string& checkedAt,
                                            const std::vector<github::Release>& list, const std::string& etag,
                                            int count, bool fromQuery = false);
  CheckResult recordReadme(const store::RepoState& rec, const std::string& checkedAt, const github::Commit& c);
  CheckResult recordNothing(const store::RepoState& rec, const std::string& checkedAt);
  CheckResult recordUnchanged(const store::RepoState& rec, const std::string& checkedAt);
  // The records [from, to) of the run in one batched query; those it cannot settle by REST.
  void checkBatch(Run& run, size_t from, size_t to);
  // Counts a finished check, reports progress, and stops the run once on a spent quota.
  void tally(Run& run, const store::RepoState& rec, const CheckResult& res);
  void worker(Run& run, bool force);

  const std::shared_ptr<const config::Settings> settings_;
  store::Store& st_;
  const Observer observer_;
  const std::chrono::milliseconds requestTimeout_;
  const std::size_t batchFrom_;
  const base::LogFn logf_;

  // What the REST client depends on: token, API base, connection settings, requests at once.
  using ClientKey = std::tuple<std::string, std::string, net::ClientOptions, std::int64_t>;
  mutable base::BuiltFor<ClientKey, github::Client> client_;
  // Every client of one token shares its pacer: the service's limits are per account. Only
  // touched while client_ builds (under its lock).
  mutable std::shared_ptr<github::Pacer> pacer_;
  mutable std::string pacerToken_;

  mutable std::shared_mutex mu_;  // never held while emitting, logging or calling the store
  bool refreshing_ = false;       // guarded by mu_
  manager::Progress progress_;    // guarded by mu_
  base::SysTime lastRefresh_{};   // guarded by mu_
  std::string learnedUser_;       // guarded by mu_; the login a run asked for, when none is saved
  std::uint64_t learnedAt_ = 0;   // guarded by mu_; the settings generation it belongs to
  base::Ctx cancel_;              // guarded by mu_; the running run's context
  int runs_ = 0;                  // guarded by mu_; runs started that may still use this
  std::condition_variable_any idle_;  // signalled when a run has let go of this

  std::mutex runnerMu_;
  std::thread runner_;  // guarded by runnerMu_; the task of the latest Start

  base::TtlCache<manager::Detail> detailCache_{CacheTTL, CacheCap};
  base::TtlCache<ReadmeText> readmeCache_{CacheTTL, CacheCap};
};

}  // namespace starloom::manager
