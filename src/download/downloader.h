// Downloads release files into the user's download folder. Every download is a Task with a
// background run of its own: attempts go on while they bring new bytes (rules.h), each one
// continuing the "<path>.part" file where the last one broke off when the server allows it;
// the file is renamed only when complete and verified. Progress goes out through a callback;
// a task can be cancelled (its partial file goes) or paused (it stays). With a tasks file the
// list outlives the process: unfinished tasks come back paused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fileio.h"
#include "base/built_for.h"
#include "base/log.h"
#include "config/settings.h"
#include "github/client.h"
#include "net/http.h"

namespace starloom::net {
class HttpClient;
}

namespace starloom::download {

// Task statuses.
inline constexpr const char* StatusQueued = "queued";
inline constexpr const char* StatusDownloading = "downloading";
inline constexpr const char* StatusDone = "done";
inline constexpr const char* StatusFailed = "failed";
inline constexpr const char* StatusCanceled = "canceled";
inline constexpr const char* StatusPaused = "paused";

inline constexpr const char* FallbackName = "download.bin";
// The unit of file writes and progress counts (the hash takes larger blocks).
inline constexpr size_t CopyBufferSize = 64 * 1024;
inline constexpr std::chrono::milliseconds ProgressInterval{200};
inline constexpr const char* DigestMismatch = "文件校验失败：SHA-256 不一致";
inline constexpr const char* TooLarge = "文件大小与发布信息不符，已停止下载";
// Kinds of a failed attempt, for the page's words (Task::FailKind).
inline constexpr const char* FailHTTP = "http";        // the file server refused (FailStatus)
inline constexpr const char* FailNetwork = "network";  // the connection failed below HTTP
inline constexpr const char* FailDigest = "digest";    // the bytes did not match the digest
// A reply the file server refused the file with; carried as the detail of the attempt's Error.
struct HTTPRefusal {
  int status = 0;
};
// A transfer that brings no byte for this long is a failed attempt.
inline constexpr std::chrono::milliseconds IdleTimeout{30000};

struct Task {
  std::string ID;
  std::string Repo;
  std::string Name;
  std::string Path;
  std::string URL;
  std::int64_t Total = 0;
  std::int64_t Downloaded = 0;  // bytes of the file on disk so far
  std::int64_t Kept = 0;        // of those, bytes kept from before when the attempt resumed
  std::int64_t Speed = 0;
  std::string Status;
  std::string Error;
  std::string FailKind;  // of the attempt that set Error: a Fail… kind, "" for any other
  int FailStatus = 0;    // of an HTTP refusal
  int Attempt = 0;
  std::string CreatedAt;
  std::string FinishedAt;
  bool Mirror = false;    // the current attempt goes through the download mirror
  std::string Sha256;     // lower-case hex of what was written, once done
  bool Verified = false;  // the written bytes match the digest the publisher gave

  // Kept across restarts, not shown to the page.
  std::string WantHex;       // the published SHA-256; "" when none
  std::int64_t Listed = 0;   // the size the release lists; 0 when unknown
  std::string Validator;     // of the bytes in the partial file (rules.h validatorOf)
  bool HasPart = false;      // a partial file of ours holds the first bytes
  // Boundaries of the ranges fetched at once (0, …, the size); empty for one transfer from the
  // start. What each range holds is recorded in the partial file itself, past the file's
  // bytes, after each write, so that nothing unwritten ever counts as kept.
  std::vector<std::int64_t> Ranges;
  bool MirrorFailed = false; // the mirror failed once: GitHub's own address from then on

  bool finished() const;
  // Neither finished nor paused.
  bool active() const;
};

void to_json(nlohmann::json& j, const Task& t);
void to_json(nlohmann::ordered_json& j, const Task& t);
void from_json(const nlohmann::json& j, Task& t);

using EmitFn = std::function<void(const Task&)>;

struct Options {
  // Folder, token and connection settings, read afresh for every task and attempt.
  std::shared_ptr<const config::Settings> settings;
  EmitFn emit;        // may be empty
  base::LogFn logf;   // may be empty
  // Addresses that start with this followed by "/" receive the token.
  std::string tokenBase = github::DefaultAPIBase;
  // Release files (under this, with "/releases/download/" in the path) may come through the
  // configured mirror.
  std::string releaseBase = "https://github.com/";
  // Pause after a failed attempt that brought nothing; it doubles with each such attempt.
  std::chrono::milliseconds retryPause{1000};
  std::chrono::milliseconds idleTimeout = IdleTimeout;
  // Where the task list is kept between runs; none when empty.
  std::filesystem::path tasksFile;
};

class Downloader {
 public:
  explicit Downloader(Options opts);
  // Cancels what still runs and waits for every background run to end.
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Creates the folder, picks a free file name and starts the background run. With a digest
  // ("sha256:" and 64 hex digits, as the hosting service publishes it) a file whose bytes do
  // not match fails for good; any other digest checks nothing. A body that runs far past the
  // listed size (when known) is stopped and fails.
  base::Result<Task> Start(const std::string& repo, const std::string& url, const std::string& name,
                           const std::string& digest = "", std::int64_t listedSize = 0);
  // True when a running or paused task with that id was told to stop; its partial file goes.
  bool Cancel(const std::string& id);
  // True when a running task with that id was told to pause; its partial file stays.
  bool Pause(const std::string& id);
  // Runs a paused, failed or cancelled task again, from the bytes kept; false when there is no
  // such task.
  bool Resume(const std::string& id);
  // Takes a task that is not running out of the list (its partial file goes, a finished file
  // stays); false when there is no such task.
  bool Remove(const std::string& id);
  // Takes every finished task out of the list; how many.
  int ClearFinished();
  // Copies of every task, newest first.
  std::vector<Task> List() const;
  // Tasks still queued or downloading (paused ones wait for the user, so they do not count).
  int Active() const;
  // The download folder of the current settings.
  std::string Dir() const;

 private:
  class ProgressWriter;

  // Adds the task unless an unfinished task already targets its path.
  bool tryPush(const std::shared_ptr<Task>& t, const base::Ctx& ctx);
  void update(const std::string& id, const std::function<void(Task&)>& change);
  // Ends the task; a done task also gets the hash of its file and whether it was verified.
  void finish(const std::string& id, const char* status, const std::string& errText, const std::string& sha256 = "",
              bool verified = false);
  void emit(const Task& t) const;
  // Starts the background run of a task already in the list.
  void launch(const std::string& id, const base::Ctx& ctx);
  void run(base::Ctx ctx, std::string id);
  struct Outcome;
  // One transfer; the hex SHA-256 of the whole file when it is complete.
  base::Result<std::string> attempt(const base::Ctx& ctx, const std::string& id, Outcome& out);
  // The bytes of a file split into ranges, each range with a transfer of its own; a failed
  // range is tried again alone. The hex SHA-256 of the whole file when it is complete.
  base::Result<std::string> ranged(const base::Ctx& ctx, const std::string& id, const net::Request& request,
                                   net::HttpClient& client, Outcome& out);
  // Splits the task's file into n ranges: a fresh partial file of the full size with an empty
  // record of what each range holds.
  base::Result<void> splitTask(const std::string& id, std::int64_t total, const std::string& validator, int n);
  struct RangeProgress;
  void addProgress(const std::string& id, std::int64_t n, RangeProgress& p);
  // Ends a run the user stopped: paused (the partial file stays) or cancelled.
  void endStopped(const std::string& id);
  void dropPart(const std::string& id);
  // Reads the tasks file: finished tasks as they were (their stale partial files removed),
  // unfinished ones paused with the bytes their partial file holds.
  void load();
  // Writes the task list to the tasks file (newer lists are never overwritten by older ones).
  void persist();
  // The first free name for name in folder (UniquePath) that no unfinished task other than
  // except holds.
  std::filesystem::path freePath(const std::filesystem::path& folder, const std::string& name,
                                 const std::string& except) const;
  // Gives the task the next free name beside taken (its name was taken on disk meanwhile).
  base::Result<std::filesystem::path> relocate(const std::string& id, const std::filesystem::path& taken);
  // The task's partial file, created exclusively; a taken name moves the task on to the next
  // free one (finalPath and partPath are updated).
  base::Result<base::NewFile> createPart(const std::string& id, std::filesystem::path& finalPath,
                                         std::filesystem::path& partPath);
  // The finished file under its final name, never replacing what holds that name by now.
  base::Result<void> moveIntoPlace(const std::string& id, const std::filesystem::path& partPath,
                                   std::filesystem::path finalPath);

  const EmitFn emit_;             // constant after construction
  const base::LogFn logf_;        // constant after construction
  const std::string tokenBase_;   // constant after construction
  const std::string releaseBase_;  // constant after construction
  const std::chrono::milliseconds retryPause_;  // constant after construction
  const std::chrono::milliseconds idleTimeout_;  // constant after construction
  const std::filesystem::path tasksFile_;        // constant after construction

  std::mutex saveMu_;                 // one write of the tasks file at a time
  std::uint64_t savedVersion_ = 0;    // guarded by saveMu_

  const std::shared_ptr<const config::Settings> settings_;  // never null
  // The client for the connection settings of the latest attempt; no overall time limit.
  base::BuiltFor<net::ClientOptions, net::HttpClient> client_;

  mutable std::mutex mu_;
  std::condition_variable runsDone_;                       // signalled under mu_ when runs_ drops
  std::vector<std::shared_ptr<Task>> tasks_;               // guarded by mu_; creation order
  std::map<std::string, std::shared_ptr<Task>> index_;     // guarded by mu_
  std::map<std::string, base::Ctx> cancels_;               // guarded by mu_; until the run sets its end
  std::set<std::string> pausing_;                          // guarded by mu_; stops that are pauses
  std::uint64_t listVersion_ = 0;                          // guarded by mu_; bumped by persist
  std::int64_t seq_ = 0;                                   // guarded by mu_
  int runs_ = 0;                                           // guarded by mu_; live background runs
};

// A safe file name: trimmed, characters that are unsafe in paths (including control
// characters) replaced by "_", bidirectional controls removed (they make "exe" show as "gpj"),
// leading and trailing dots and spaces removed, a name Windows reserves for devices prefixed
// with "_", and the name cut so that it fits with a counter and ".part". May be empty.
std::string SanitizeFileName(std::string_view name);

// The first of name, "stem (1).ext", "stem (2).ext", … in folder for which neither the file
// nor its ".part" exists and which taken() does not claim.
std::filesystem::path UniquePath(const std::filesystem::path& folder, std::string_view name,
                                 const std::function<bool(const std::filesystem::path&)>& taken = {});

using base::pathFromUTF8;
using base::pathToUTF8;

}  // namespace starloom::download
