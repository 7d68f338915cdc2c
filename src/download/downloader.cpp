#include "download/downloader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/crypto.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/time.h"
#include "download/rules.h"
#include "github/records.h"
#include "net/http.h"
#include "net/settings_client.h"
#include "net/token.h"
#include "net/transport.h"

namespace fs = std::filesystem;

namespace starloom::download {

namespace {

using base::Error;
using base::Result;
using base::fail;

Error refusal(int status) { return base::withDetail(fmt::format("下载失败，HTTP {}", status), HTTPRefusal{status}); }

// The kind of an attempt's failure, kept beside its text for the page's words.
void noteFailure(Task& t, const Error& e) {
  t.FailStatus = 0;
  if (const auto* http = base::as<HTTPRefusal>(e)) {
    t.FailKind = FailHTTP;
    t.FailStatus = http->status;
  } else if (base::as<net::TransportError>(e)) {
    t.FailKind = FailNetwork;
  } else if (e.text.starts_with(DigestMismatch)) {
    t.FailKind = FailDigest;
  } else {
    t.FailKind.clear();
  }
}

// How many times a download moves on to the next free name when its name is taken while it
// runs (by another program or another local user) before it gives up.
constexpr int MaxRenames = 100;

std::int64_t declaredLength(const net::Response& r) {
  std::string v = r.header("content-length");
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

void removePart(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

fs::path partOf(const std::string& path) {
  fs::path p = pathFromUTF8(path);
  p += ".part";
  return p;
}

// Bytes in the task's partial file; 0 when it has none.
std::int64_t partSize(const Task& t) {
  if (!t.HasPart) return 0;
  std::error_code ec;
  auto st = fs::symlink_status(partOf(t.Path), ec);
  if (ec || !fs::is_regular_file(st)) return 0;
  auto n = fs::file_size(partOf(t.Path), ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// The record behind the bytes of a file fetched in ranges: this mark, then for each range the
// count of its bytes written so far (8 bytes, little-endian). Each count is written after the
// bytes it counts, so the record never claims what is not in the file.
constexpr std::string_view RangeMark = "SLRANGE1";

std::int64_t recordSize(size_t ranges) { return static_cast<std::int64_t>(RangeMark.size() + 8 * ranges); }

std::string countBytes(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
  return s;
}

std::int64_t readCount(std::string_view s) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return static_cast<std::int64_t>(v);
}

// The bytes each range holds, from the record in the partial file; none when the record is
// missing, damaged or of other ranges.
std::optional<std::vector<std::int64_t>> rangesHeld(const fs::path& part, const std::vector<std::int64_t>& bounds) {
  if (bounds.size() < 2) return std::nullopt;
  const size_t n = bounds.size() - 1;
  const std::int64_t total = bounds.back();
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(part, ec))) return std::nullopt;
  auto size = fs::file_size(part, ec);
  if (ec || static_cast<std::int64_t>(size) != total + recordSize(n)) return std::nullopt;
  std::ifstream in(part, std::ios::binary);
  std::string record(static_cast<size_t>(recordSize(n)), '\0');
  if (!in.seekg(total) || !in.read(record.data(), static_cast<std::streamsize>(record.size()))) return std::nullopt;
  if (std::string_view(record).substr(0, RangeMark.size()) != RangeMark) return std::nullopt;
  std::vector<std::int64_t> held;
  for (size_t i = 0; i < n; ++i) {
    std::int64_t v = readCount(std::string_view(record).substr(RangeMark.size() + 8 * i, 8));
    if (v < 0 || v > bounds[i + 1] - bounds[i]) return std::nullopt;
    held.push_back(v);
  }
  return held;
}

// Bytes of the file the task keeps for its next attempt.
std::int64_t keptOf(const Task& t) {
  if (t.Ranges.empty()) return partSize(t);
  if (!t.HasPart) return 0;
  auto held = rangesHeld(partOf(t.Path), t.Ranges);
  return held ? std::accumulate(held->begin(), held->end(), std::int64_t{0}) : 0;
}

// The lower-case hex SHA-256 of the first n bytes of the file.
Result<std::string> hashPrefix(const fs::path& path, std::int64_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string bufs[2];
  base::BackgroundSha256 hash;  // after the buffers: gone first, waiting for the block it reads
  for (int k = 0; n > 0; k ^= 1) {
    // The hasher reads one buffer while the other fills.
    bufs[k].resize(static_cast<size_t>(std::min<std::int64_t>(n, 1 << 20)));
    if (!in || !in.read(bufs[k].data(), static_cast<std::streamsize>(bufs[k].size()))) {
      return fail(Error(fmt::format("读取已下载部分失败: {}", pathToUTF8(path))));
    }
    n -= static_cast<std::int64_t>(bufs[k].size());
    hash.update(bufs[k]);
  }
  return base::digestHex(hash.finish());
}

template <class J>
void taskToJSON(J& j, const Task& t) {
  j = J{{"id", t.ID},
        {"repo", t.Repo},
        {"name", t.Name},
        {"path", t.Path},
        {"url", t.URL},
        {"total", t.Total},
        {"downloaded", t.Downloaded},
        {"kept", t.Kept},
        {"speed", t.Speed},
        {"status", t.Status},
        {"error", t.Error},
        {"failKind", t.FailKind},
        {"failStatus", t.FailStatus},
        {"attempt", t.Attempt},
        {"mirror", t.Mirror},
        {"createdAt", t.CreatedAt},
        {"finishedAt", t.FinishedAt},
        {"sha256", t.Sha256},
        {"verified", t.Verified}};
}

}  // namespace

bool Task::finished() const {
  return Status == StatusDone || Status == StatusFailed || Status == StatusCanceled;
}

bool Task::active() const { return !finished() && Status != StatusPaused; }

void to_json(nlohmann::json& j, const Task& t) { taskToJSON(j, t); }
void to_json(nlohmann::ordered_json& j, const Task& t) { taskToJSON(j, t); }

void from_json(const nlohmann::json& j, Task& t) {
  base::readField(j, "id", t.ID);
  base::readField(j, "repo", t.Repo);
  base::readField(j, "name", t.Name);
  base::readField(j, "path", t.Path);
  base::readField(j, "url", t.URL);
  base::readField(j, "total", t.Total);
  base::readField(j, "downloaded", t.Downloaded);
  base::readField(j, "kept", t.Kept);
  base::readField(j, "speed", t.Speed);
  base::readField(j, "status", t.Status);
  base::readField(j, "error", t.Error);
  base::readField(j, "failKind", t.FailKind);
  base::readField(j, "failStatus", t.FailStatus);
  base::readField(j, "attempt", t.Attempt);
  base::readField(j, "mirror", t.Mirror);
  base::readField(j, "createdAt", t.CreatedAt);
  base::readField(j, "finishedAt", t.FinishedAt);
  base::readField(j, "sha256", t.Sha256);
  base::readField(j, "verified", t.Verified);
}

// Takes an attempt's bytes as they arrive: writes them to the partial file CopyBufferSize at a
// time, reporting progress on the first write, then at most every ProgressInterval, and on the
// write that completes a known length; and hashes them HashBlockSize at a time on the hasher's
// thread, which works through one block while the next one arrives (on one thread the hash
// alone took as long as the transfer on loopback). A resumed attempt first hashes the bytes
// kept, so the digest is always the whole file's.
class Downloader::ProgressWriter {
 public:
  static constexpr size_t HashBlockSize = 1024 * 1024;
  static_assert(HashBlockSize % CopyBufferSize == 0);

  ProgressWriter(Downloader& d, std::string id, base::NewFile& file)
      : d_(d), id_(std::move(id)), file_(file), started_(std::chrono::steady_clock::now()), last_(started_) {
    for (auto& b : bufs_) b.reserve(HashBlockSize);
  }

  // Hashes the first n bytes already in the file at path.
  Result<void> HashPrefix(const fs::path& path, std::int64_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(Error(fmt::format("读取已下载部分失败: {}", pathToUTF8(path))));
    while (n > 0) {
      std::string& buf = bufs_[filling_];
      buf.resize(static_cast<size_t>(std::min<std::int64_t>(n, HashBlockSize)));
      if (!in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
        return fail(Error(fmt::format("读取已下载部分失败: {}", pathToUTF8(path))));
      }
      n -= static_cast<std::int64_t>(buf.size());
      hash_.update(buf);
      filling_ ^= 1;
      bufs_[filling_].clear();
    }
    return {};
  }

  Result<void> Take(std::string_view data) {
    while (!data.empty()) {
      std::string& buf = bufs_[filling_];
      size_t n = std::min(data.size(), HashBlockSize - buf.size());
      buf.append(data.substr(0, n));  // within the reserved size: never moves
      data.remove_prefix(n);
      for (; buf.size() - written_ >= CopyBufferSize; written_ += CopyBufferSize) {
        if (auto r = write(std::string_view(buf).substr(written_, CopyBufferSize)); !r) return r;
      }
      if (buf.size() == HashBlockSize) {
        hash_.update(buf);
        filling_ ^= 1;
        bufs_[filling_].clear();  // the hasher is done with it: update waited for that
        written_ = 0;
      }
    }
    return {};
  }

  // Writes what is left, so that a broken transfer keeps every byte it received.
  Result<void> Flush() {
    const std::string& buf = bufs_[filling_];
    if (buf.size() > written_) {
      if (auto r = write(std::string_view(buf).substr(written_)); !r) return r;
      written_ = buf.size();
    }
    return {};
  }

  // Writes what is left; the lower-case hex SHA-256 of everything taken. Takes nothing after.
  Result<std::string> Finish() {
    if (auto r = Flush(); !r) return fail(r.error());
    hash_.update(bufs_[filling_]);
    return base::digestHex(hash_.finish());
  }

 private:
  Result<void> write(std::string_view bytes) {
    if (auto r = file_.Write(bytes); !r) return r;
    auto now = std::chrono::steady_clock::now();
    Task copy;
    {
      std::lock_guard lock(d_.mu_);
      auto it = d_.index_.find(id_);
      if (it == d_.index_.end()) return fail(std::string("任务已移除"));
      Task& t = *it->second;
      t.Downloaded += static_cast<std::int64_t>(bytes.size());
      if (t.Total > 0 && t.Downloaded > t.Total) t.Downloaded = t.Total;
      bool due = !init_ || now - last_ > ProgressInterval || (t.Total > 0 && t.Downloaded >= t.Total);
      if (!due) return {};
      // This attempt's own rate: a resumed task's bytes kept from before took no time now.
      std::chrono::duration<double> elapsed = now - started_;
      if (elapsed.count() > 0.05) t.Speed = static_cast<std::int64_t>(double(t.Downloaded - t.Kept) / elapsed.count());
      copy = t;
    }
    d_.emit(copy);
    last_ = now;
    init_ = true;
    return {};
  }

  Downloader& d_;
  const std::string id_;
  base::NewFile& file_;
  const std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_;
  bool init_ = false;
  // One buffer fills while the hasher reads the other; written_ counts the filling one's bytes
  // already in the file.
  std::string bufs_[2];
  int filling_ = 0;
  size_t written_ = 0;
  base::BackgroundSha256 hash_;  // after the buffers: gone first, waiting for the block it reads
};

Downloader::Downloader(Options opts)
    : emit_(std::move(opts.emit)),
      logf_(std::move(opts.logf)),
      tokenBase_(std::move(opts.tokenBase)),
      releaseBase_(std::move(opts.releaseBase)),
      retryPause_(opts.retryPause),
      idleTimeout_(opts.idleTimeout),
      tasksFile_(std::move(opts.tasksFile)),
      settings_(opts.settings ? std::move(opts.settings)
                              : std::make_shared<const config::Settings>(config::Config::Defaults(), "")) {
  load();
}

Downloader::~Downloader() {
  std::vector<base::Ctx> running;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, ctx] : cancels_) {
      // Whatever runs at exit resumes on the next start.
      pausing_.insert(id);
      running.push_back(ctx);
    }
  }
  for (auto& ctx : running) ctx->cancel();
  std::unique_lock lock(mu_);
  runsDone_.wait(lock, [&] { return runs_ == 0; });
}

std::string Downloader::Dir() const { return settings_->Current()->DownloadDir; }

void Downloader::emit(const Task& t) const {
  if (emit_) emit_(t);
}

bool Downloader::tryPush(const std::shared_ptr<Task>& t, const base::Ctx& ctx) {
  {
    std::lock_guard lock(mu_);
    for (const auto& other : tasks_) {
      if (!other->finished() && other->Path == t->Path) return false;
    }
    ++seq_;
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    t->ID = fmt::format("t{}-{}", nanos.count(), seq_);
    cancels_[t->ID] = ctx;
    tasks_.push_back(t);
    index_[t->ID] = t;
    ++runs_;
  }
  return true;
}

fs::path Downloader::freePath(const fs::path& folder, const std::string& name, const std::string& except) const {
  std::set<std::string> reserved;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tasks_) {
      if (!t->finished() && t->ID != except) reserved.insert(t->Path);
    }
  }
  return UniquePath(folder, name, [&](const fs::path& c) { return reserved.contains(pathToUTF8(c)); });
}

Result<fs::path> Downloader::relocate(const std::string& id, const fs::path& taken) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return fail(std::string("任务已移除"));
    name = it->second->Name;
  }
  fs::path p = freePath(taken.parent_path(), name, id);
  update(id, [&](Task& t) { t.Path = pathToUTF8(p); });
  return p;
}

Result<base::NewFile> Downloader::createPart(const std::string& id, fs::path& finalPath, fs::path& partPath) {
  for (int moved = 0;; ++moved) {
    partPath = finalPath;
    partPath += ".part";
    auto f = base::NewFile::Create(partPath);
    if (f || !base::is(f.error(), base::ErrExists) || moved == MaxRenames) return f;
    auto next = relocate(id, finalPath);
    if (!next) return fail(next.error());
    finalPath = std::move(*next);
  }
}

Result<void> Downloader::moveIntoPlace(const std::string& id, const fs::path& partPath, fs::path finalPath) {
  for (int moved = 0;; ++moved) {
    auto r = base::moveNoReplace(partPath, finalPath);
    if (r || !base::is(r.error(), base::ErrExists) || moved == MaxRenames) return r;
    auto next = relocate(id, finalPath);
    if (!next) return fail(next.error());
    finalPath = std::move(*next);
  }
}

Result<Task> Downloader::Start(const std::string& repo, const std::string& url, const std::string& name,
                               const std::string& digest, std::int64_t listedSize) {
  if (url.empty()) return fail(std::string("下载地址为空"));
  std::string dir = Dir();
  fs::path folder = pathFromUTF8(dir);
  constexpr auto mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  if (auto r = base::makeDirs(folder, mode); !r) return fail(base::wrap("创建下载目录失败", r.error()));

  std::string fileName = SanitizeFileName(name);
  if (fileName.empty()) fileName = FallbackName;

  auto task = std::make_shared<Task>();
  task->Repo = repo;
  task->Name = fileName;
  task->URL = url;
  task->Status = StatusQueued;
  task->WantHex = std::string(base::digestHex(base::normalizeDigest(digest)));
  task->Listed = std::max<std::int64_t>(listedSize, 0);
  task->Total = task->Listed;
  auto ctx = base::Context::withCancel(base::Context::background());
  // Unfinished tasks reserve their paths even before their partial file exists. The disk is
  // looked at without the lock, so a name may be taken meanwhile: then look again.
  for (;;) {
    fs::path p = freePath(folder, fileName, "");
    task->Path = pathToUTF8(p);
    task->CreatedAt = base::formatRFC3339(std::chrono::system_clock::now());
    if (tryPush(task, ctx)) break;
  }

  Task copy;
  {
    std::lock_guard lock(mu_);
    copy = *task;
  }
  emit(copy);
  persist();
  launch(copy.ID, ctx);
  return copy;
}

void Downloader::launch(const std::string& id, const base::Ctx& ctx) {
  try {
    std::thread([this, ctx, id] { run(ctx, id); }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(mu_);
      cancels_.erase(id);
    }
    finish(id, StatusFailed, e.what());
    persist();
    std::lock_guard lock(mu_);
    --runs_;
    runsDone_.notify_all();
  }
}

bool Downloader::Cancel(const std::string& id) {
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) {
      // A paused task has no run: it ends here.
      auto t = index_.find(id);
      if (t == index_.end() || t->second->Status != StatusPaused) return false;
    } else {
      pausing_.erase(id);
      ctx = it->second;
    }
  }
  if (ctx) {
    ctx->cancel();
    return true;
  }
  dropPart(id);
  finish(id, StatusCanceled, "");
  persist();
  return true;
}

bool Downloader::Pause(const std::string& id) {
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return false;
    pausing_.insert(id);
    ctx = it->second;
  }
  ctx->cancel();
  return true;
}

bool Downloader::Resume(const std::string& id) {
  auto ctx = base::Context::withCancel(base::Context::background());
  // Held under mu_: a task that does not run and is paused or ended without its file.
  auto resumable = [&](const auto& it) {
    if (it == index_.end() || cancels_.contains(id)) return false;
    const std::string& st = it->second->Status;
    return st == StatusPaused || st == StatusFailed || st == StatusCanceled;
  };
  fs::path folder;
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (!resumable(it)) return false;
    folder = pathFromUTF8(it->second->Path).parent_path();
    name = it->second->Name;
  }
  // A finished task gave up its path; another one may hold it by now.
  fs::path fresh = freePath(folder, name, id);
  Task copy;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (!resumable(it)) return false;
    Task& t = *it->second;
    if (t.Status != StatusPaused) {
      t.Path = pathToUTF8(fresh);
      t.HasPart = false;
      t.Ranges.clear();
      t.Downloaded = 0;
    }
    t.Status = StatusQueued;
    t.Error.clear();
    t.FailKind.clear();
    t.FailStatus = 0;
    t.FinishedAt.clear();
    t.Speed = 0;
    t.Sha256.clear();
    t.Verified = false;
    cancels_[id] = ctx;
    ++runs_;
    copy = t;
  }
  emit(copy);
  persist();
  launch(id, ctx);
  return true;
}

bool Downloader::Remove(const std::string& id) {
  std::shared_ptr<Task> gone;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end() || cancels_.contains(id)) return false;
    gone = it->second;
    index_.erase(it);
    std::erase(tasks_, gone);
  }
  if (gone->HasPart) removePart(partOf(gone->Path));
  persist();
  return true;
}

int Downloader::ClearFinished() {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    n = static_cast<int>(std::erase_if(tasks_, [&](const std::shared_ptr<Task>& t) {
      if (!t->finished()) return false;
      index_.erase(t->ID);
      return true;
    }));
  }
  if (n > 0) persist();
  return n;
}

std::vector<Task> Downloader::List() const {
  std::vector<Task> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(tasks_.size());
    for (const auto& t : tasks_) out.push_back(*t);
  }
  std::stable_sort(out.begin(), out.end(), [](const Task& a, const Task& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

int Downloader::Active() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return t->active(); }));
}

void Downloader::update(const std::string& id, const std::function<void(Task&)>& change) {
  Task copy;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    change(*it->second);
    copy = *it->second;
  }
  emit(copy);
}

void Downloader::finish(const std::string& id, const char* status, const std::string& errText,
                        const std::string& sha256, bool verified) {
  std::string finishedAt = base::formatRFC3339(std::chrono::system_clock::now());
  update(id, [&](Task& t) {
    // Under the same lock as the final status: from here on the task has no run to stop.
    cancels_.erase(id);
    pausing_.erase(id);
    t.Status = status;
    t.Sha256 = sha256;
    t.Verified = verified;
    if (!errText.empty()) t.Error = errText;
    t.Speed = 0;
    t.FinishedAt = finishedAt;
    if (t.Status == StatusDone) {
      if (t.Total > 0) t.Downloaded = t.Total;
      t.HasPart = false;  // renamed into place
      t.Validator.clear();
      t.Ranges.clear();
    }
  });
}

void Downloader::dropPart(const std::string& id) {
  std::string path;
  bool had = false;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    path = it->second->Path;
    had = std::exchange(it->second->HasPart, false);
    it->second->Validator.clear();
    it->second->Ranges.clear();
  }
  if (had) removePart(partOf(path));
}

void Downloader::endStopped(const std::string& id) {
  Task before;
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(id); it != index_.end()) before = *it->second;
  }
  const std::int64_t kept = keptOf(before);  // the disk is asked outside the lock
  bool pause = false;
  Task copy;
  {
    // The pause is decided and the run let go in one step: a Cancel sees either a live run or
    // a paused task, never a run that is already over.
    std::lock_guard lock(mu_);
    pause = pausing_.erase(id) > 0;
    if (pause) {
      cancels_.erase(id);
      auto it = index_.find(id);
      if (it == index_.end()) return;
      Task& t = *it->second;
      t.Status = StatusPaused;
      t.Speed = 0;
      t.Downloaded = kept;
      t.Kept = 0;
      copy = t;
    }
  }
  if (pause) {
    emit(copy);
    return;
  }
  dropPart(id);
  finish(id, StatusCanceled, "");
}

// What an attempt leaves for the retry rules.
struct Downloader::Outcome {
  std::int64_t reached = 0;  // bytes in the partial file afterwards
  bool final = false;        // another attempt cannot mend it
  bool viaMirror = false;    // it went through the download mirror
};

void Downloader::run(base::Ctx ctx, std::string id) {
  std::int64_t furthest = 0;
  int stalled = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(id); it != index_.end()) furthest = keptOf(*it->second);
  }
  for (;;) {
    if (ctx->done()) {
      endStopped(id);
      break;
    }
    int n = 0;
    update(id, [&n](Task& t) {
      n = ++t.Attempt;
      t.Status = StatusDownloading;
      t.Error.clear();
      t.FailKind.clear();
      t.FailStatus = 0;
    });
    Outcome out;
    auto r = attempt(ctx, id, out);
    if (r) {
      std::string wantHex;
      {
        std::lock_guard lock(mu_);
        if (auto it = index_.find(id); it != index_.end()) wantHex = it->second->WantHex;
      }
      finish(id, StatusDone, "", *r, !wantHex.empty());
      if (logf_) logf_("下载完成: {}", id);
      break;
    }
    // A transfer cut by a cancel or a pause is never a failure.
    if (ctx->done()) {
      endStopped(id);
      break;
    }
    const std::int64_t gained = std::max<std::int64_t>(out.reached - furthest, 0);
    if (out.viaMirror && (out.final || gained == 0)) {
      // A mirror that refuses, stalls or serves what does not verify: GitHub's own address is
      // next, from the start and at once. One that broke off after new bytes goes on, as
      // GitHub's would, so that a link that breaks often keeps the mirror.
      if (logf_) logf_("下载加速地址失败，改用 GitHub 原地址: {}", r.error().text);
      dropPart(id);
      update(id, [](Task& t) {
        t.MirrorFailed = true;
        t.Downloaded = 0;
        t.Kept = 0;
      });
      furthest = 0;
      stalled = 0;
      continue;
    }
    if (logf_) logf_("下载失败（第 {} 次）: {}", n, r.error().text);
    RetryStep step = afterFailure(stalled, gained, out.final, retryPause_);
    furthest = std::max(furthest, out.reached);
    stalled = step.stalled;
    if (!step.again) {
      dropPart(id);
      update(id, [&](Task& t) { noteFailure(t, r.error()); });
      finish(id, StatusFailed, r.error().text);
      break;
    }
    update(id, [&](Task& t) {
      t.Error = r.error().text;
      noteFailure(t, r.error());
    });
    persist();  // the validator and the bytes kept so far
    if (step.pause.count() > 0 && ctx->waitFor(step.pause)) {
      endStopped(id);
      break;
    }
  }
  persist();
  ctx->cancel();  // releases the context's hooks
  std::lock_guard lock(mu_);
  --runs_;
  runsDone_.notify_all();
}

Result<std::string> Downloader::attempt(const base::Ctx& ctx, const std::string& id, Outcome& out) {
  const config::Snapshot cfg = settings_->Current();
  const std::string token = net::sendableToken(cfg->Token);
  const std::int64_t connections = cfg->DownloadConnections;
  constexpr std::chrono::milliseconds noLimit{0};
  auto client = client_.get(cfg.generation, net::optionsFor(*cfg, noLimit), [&] { return net::clientFor(*cfg, noLimit); });

  Task start;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return fail(std::string("任务不存在"));
    start = *it->second;
  }
  // A mirror only for release files whose digest is published: the check over the whole file
  // is what keeps a mirror from handing over anything else.
  out.viaMirror = !cfg->DownloadMirror.empty() && !start.MirrorFailed && !start.WantHex.empty() &&
                  start.URL.starts_with(releaseBase_) && start.URL.find("/releases/download/") != std::string::npos;
  const std::string url = out.viaMirror ? config::MirrorURL(cfg->DownloadMirror, start.URL) : start.URL;
  if (start.Mirror != out.viaMirror) update(id, [&](Task& t) { t.Mirror = out.viaMirror; });

  net::Request req;
  req.url = url;
  req.idleTimeout = idleTimeout_;
  req.headers = {{"User-Agent", build::UserAgent}, {"Accept", "application/octet-stream"}};
  if (auto auth = net::bearerFor(token, url, tokenBase_, out.viaMirror)) req.headers.push_back(std::move(*auth));
  if (!start.Ranges.empty()) return ranged(ctx, id, req, *client, out);
  const net::Request plain = req;

  const std::int64_t keep = start.Validator.empty() ? 0 : partSize(start);
  const std::int64_t limit = sizeLimit(start.Listed);
  out.reached = partSize(start);
  for (auto& h : resumeHeaders(keep, start.Validator)) req.headers.push_back(std::move(h));

  std::optional<Error> failure;  // a failure of ours that ended the transfer
  std::optional<base::NewFile> file;
  std::optional<ProgressWriter> writer;
  fs::path finalPath = pathFromUTF8(start.Path), partPath = partOf(start.Path);
  bool discard = false;  // the kept bytes turned out worthless
  std::int64_t from = 0, received = 0;
  int split = 1;  // ranges to fetch the file in, in place of this transfer
  std::int64_t splitSize = 0;
  std::string splitValidator;

  req.onHeaders = [&](const net::Response& resp) {
    std::string validator = validatorOf(resp.header("etag"), resp.header("last-modified"));
    ReplyPlan plan = planReply(resp.status, keep, start.Validator, resp.header("content-range"),
                               declaredLength(resp), validator);
    if (plan.kind == ReplyPlan::Discard) discard = true;
    if (plan.kind != ReplyPlan::Write) return false;
    from = plan.from;
    std::int64_t total = plan.total > 0 ? plan.total : start.Listed;
    if (limit > 0 && total > limit) {
      failure = Error(TooLarge);
      out.final = true;
      return false;
    }
    if (resp.status == 200 && plan.total > 0) {
      split = rangeCount(plan.total, acceptsByteRanges(resp.header("accept-ranges")), !validator.empty(),
                         connections);
      if (split > 1) {
        splitSize = plan.total;
        splitValidator = validator;
        return false;
      }
    }
    Result<base::NewFile> f = start.HasPart && fs::exists(fs::symlink_status(partPath))
                                  ? base::NewFile::Reopen(partPath, from)
                                  : createPart(id, finalPath, partPath);
    if (!f) {
      failure = f.error();
      return false;
    }
    file.emplace(std::move(*f));
    writer.emplace(*this, id, *file);
    if (from > 0) {
      if (auto r = writer->HashPrefix(partPath, from); !r) {
        failure = r.error();
        discard = true;
        return false;
      }
    }
    update(id, [&](Task& t) {
      t.Total = total;
      t.Downloaded = from;
      t.Kept = from;
      t.HasPart = true;
      t.Validator = validator;
    });
    persist();
    return true;
  };
  req.onData = [&](std::string_view data) {
    if (!writer) return false;
    received += static_cast<std::int64_t>(data.size());
    if (limit > 0 && from + received > limit) {
      failure = Error(TooLarge);
      out.final = true;
      return false;
    }
    if (auto r = writer->Take(data); !r) {
      failure = r.error();
      return false;
    }
    return true;
  };

  // A broken transfer keeps what it wrote for the next attempt, unless it was worthless.
  auto broken = [&](Error e) -> Result<std::string> {
    if (writer) (void)writer->Flush();
    writer.reset();
    file.reset();
    if (discard || out.final) {
      dropPart(id);
      update(id, [](Task& t) {
        t.Downloaded = 0;
        t.Kept = 0;
      });
    }
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(id); it != index_.end()) out.reached = keptOf(*it->second);
    }
    return fail(std::move(e));
  };

  auto resp = client->Do(ctx, req);
  if (split > 1 && !ctx->done()) {
    if (auto r = splitTask(id, splitSize, splitValidator, split); !r) return broken(r.error());
    return ranged(ctx, id, plain, *client, out);
  }
  if (failure) return broken(*failure);
  if (!resp) return broken(resp.error());
  if (discard) return broken(Error("服务器未能从中断处继续，将从头下载"));
  if (!writer) {
    if (resp->status != 200) return broken(refusal(resp->status));
    return broken(Error("下载失败，未收到响应头"));
  }
  auto digest = writer->Finish();
  if (!digest) return broken(digest.error());
  const std::string& got = *digest;
  if (!start.WantHex.empty() && got != start.WantHex) {
    out.final = true;
    return broken(Error(DigestMismatch));
  }
  writer.reset();
  auto done = file->Finish();
  if (done) done = moveIntoPlace(id, partPath, finalPath);
  if (!done) {
    dropPart(id);
    return fail(done.error());
  }
  return got;
}

Result<void> Downloader::splitTask(const std::string& id, std::int64_t total, const std::string& validator, int n) {
  Task start;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return fail(std::string("任务不存在"));
    start = *it->second;
  }
  fs::path finalPath = pathFromUTF8(start.Path), partPath = partOf(start.Path);
  const bool reuse = start.HasPart && fs::exists(fs::symlink_status(partPath));
  Result<void> made;
  {
    auto f = reuse ? base::NewFile::Reopen(partPath, 0) : createPart(id, finalPath, partPath);
    if (!f) return fail(f.error());
    // Writing the empty record past the file's bytes gives the file its full size.
    std::string record(RangeMark);
    record.resize(static_cast<size_t>(recordSize(static_cast<size_t>(n))), '\0');
    made = f->WriteAt(total, record);
  }
  if (!made) {
    removePart(partPath);
    update(id, [](Task& t) {
      t.HasPart = false;
      t.Ranges.clear();
    });
    return made;
  }
  update(id, [&](Task& t) {
    t.Total = total;
    t.Downloaded = 0;
    t.Kept = 0;
    t.HasPart = true;
    t.Validator = validator;
    t.Ranges = splitRanges(total, n);
  });
  persist();
  return {};
}

// Shared by the transfers of one ranged attempt; guarded by the downloader's mu_.
struct Downloader::RangeProgress {
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last;
  bool init = false;
  std::int64_t from = 0;  // bytes held when the transfers began
};

void Downloader::addProgress(const std::string& id, std::int64_t n, RangeProgress& p) {
  auto now = std::chrono::steady_clock::now();
  Task copy;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    Task& t = *it->second;
    t.Downloaded = std::min(t.Downloaded + n, t.Total);
    bool due = !p.init || now - p.last > ProgressInterval || t.Downloaded >= t.Total;
    if (!due) return;
    p.init = true;
    p.last = now;
    // The whole file's rate: every range's bytes of this attempt over its time so far.
    std::chrono::duration<double> elapsed = now - p.started;
    if (elapsed.count() > 0.05) t.Speed = static_cast<std::int64_t>(double(t.Downloaded - p.from) / elapsed.count());
    copy = t;
  }
  emit(copy);
}

Result<std::string> Downloader::ranged(const base::Ctx& ctx, const std::string& id, const net::Request& request,
                                       net::HttpClient& client, Outcome& out) {
  Task start;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return fail(std::string("任务不存在"));
    start = *it->second;
  }
  const fs::path partPath = partOf(start.Path);
  const std::vector<std::int64_t> bounds = start.Ranges;
  const std::int64_t total = bounds.back();
  const std::string validator = start.Validator;
  auto restart = [&](Error e) -> Result<std::string> {
    dropPart(id);
    update(id, [](Task& t) {
      t.Downloaded = 0;
      t.Kept = 0;
    });
    out.reached = 0;
    return fail(std::move(e));
  };
  std::optional<std::vector<std::int64_t>> found;
  if (start.HasPart) found = rangesHeld(partPath, bounds);
  if (!found) return restart(Error("已下载部分的分段记录无法读取，将从头下载"));
  std::vector<std::int64_t> held = std::move(*found);  // element i: written by range i's transfer only
  const std::int64_t kept = std::accumulate(held.begin(), held.end(), std::int64_t{0});
  out.reached = kept;
  update(id, [&](Task& t) {
    t.Total = total;
    t.Downloaded = kept;
    t.Kept = kept;
  });

  auto now = std::chrono::steady_clock::now();
  RangeProgress progress{now, now, false, kept};
  auto all = base::Context::withCancel(ctx);  // one range giving up stops the others
  std::mutex stopMu;
  std::optional<Error> failure;  // guarded by stopMu: the first range that gave up
  bool changed = false;          // guarded by stopMu: the file is no longer the one split
  auto stop = [&](Error e, bool change) {
    {
      std::lock_guard lock(stopMu);
      if (change) changed = true;
      else if (!failure) failure = std::move(e);
    }
    all->cancel();
  };

  auto fetch = [&](size_t i) {
    const std::int64_t begin = bounds[i], size = bounds[i + 1] - bounds[i];
    const std::int64_t countAt = total + static_cast<std::int64_t>(RangeMark.size() + 8 * i);
    auto file = base::NewFile::Open(partPath);
    if (!file) return stop(file.error(), false);
    int stalled = 0;
    while (held[i] < size && !all->done()) {
      const std::int64_t first = begin + held[i], before = held[i];
      net::Request req = request;
      req.headers.push_back({"Range", fmt::format("bytes={}-{}", first, begin + size - 1)});
      req.headers.push_back({"If-Range", validator});
      RangeReply kind = RangeReply::Wrong;
      int status = 0;
      std::optional<Error> writeErr;
      req.onHeaders = [&](const net::Response& resp) {
        status = resp.status;
        kind = planRangeReply(resp.status, first, begin + size - 1, total, validator, resp.header("content-range"),
                              validatorOf(resp.header("etag"), resp.header("last-modified")));
        return kind == RangeReply::Bytes;
      };
      req.onData = [&](std::string_view data) {
        if (static_cast<std::int64_t>(data.size()) > size - held[i]) {
          writeErr = Error("服务器返回的数据超出所请求的范围");
          return false;
        }
        auto w = file->WriteAt(begin + held[i], data);
        if (w) {
          held[i] += static_cast<std::int64_t>(data.size());
          w = file->WriteAt(countAt, countBytes(held[i]));
        }
        if (!w) {
          writeErr = w.error();
          return false;
        }
        addProgress(id, static_cast<std::int64_t>(data.size()), progress);
        return true;
      };
      auto r = client.Do(all, req);
      if (held[i] == size || all->done()) break;
      if (kind == RangeReply::Changed) return stop(Error("服务器上的文件已更改，将从头下载"), true);
      Error e = writeErr ? *writeErr
                : !r     ? r.error()
                : status != 206 ? refusal(status)
                : kind == RangeReply::Wrong ? Error("服务器返回的分段与请求不符")
                                            : Error("分段下载中断");
      if (logf_) logf_("分段 {} 下载失败: {}", i + 1, e.text);
      RetryStep step = afterFailure(stalled, held[i] - before, false, retryPause_);
      stalled = step.stalled;
      if (!step.again) return stop(std::move(e), false);
      if (step.pause.count() > 0 && all->waitFor(step.pause)) break;
    }
  };

  std::vector<std::thread> transfers;
  try {
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      if (held[i] < bounds[i + 1] - bounds[i]) transfers.emplace_back(fetch, i);
    }
  } catch (const std::system_error& e) {
    stop(Error(e.what()), false);
  }
  for (auto& t : transfers) t.join();
  all->cancel();  // releases the context's hooks
  out.reached = std::accumulate(held.begin(), held.end(), std::int64_t{0});
  if (ctx->done()) return fail(*ctx->err());
  if (changed) return restart(Error("服务器上的文件已更改，将从头下载"));
  if (failure) return fail(*failure);

  auto digest = hashPrefix(partPath, total);
  if (!digest) return fail(digest.error());
  if (!start.WantHex.empty() && *digest != start.WantHex) {
    out.final = true;
    return restart(Error(DigestMismatch));
  }
  Result<void> done;
  {
    auto f = base::NewFile::Reopen(partPath, total);  // the record goes
    if (f) done = f->Finish();
    else done = fail(f.error());
  }
  if (done) done = moveIntoPlace(id, partPath, pathFromUTF8(start.Path));
  if (!done) {
    dropPart(id);
    return fail(done.error());
  }
  return digest;
}

namespace {

nlohmann::json persistedForm(const Task& t) {
  nlohmann::json j = t;
  j["wantSha256"] = t.WantHex;
  j["listed"] = t.Listed;
  j["validator"] = t.Validator;
  j["hasPart"] = t.HasPart;
  j["ranges"] = t.Ranges;
  j["mirrorFailed"] = t.MirrorFailed;
  return j;
}

}  // namespace

void Downloader::persist() {
  if (tasksFile_.empty()) return;
  nlohmann::json list = nlohmann::json::array();
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tasks_) list.push_back(persistedForm(*t));
    version = ++listVersion_;
  }
  std::string text = nlohmann::json{{"tasks", std::move(list)}}.dump(1);
  std::lock_guard lock(saveMu_);
  if (version <= savedVersion_) return;  // a newer list is on disk already
  if (auto r = base::writeFileAtomic(tasksFile_, text, 0600); !r) {
    if (logf_) logf_("保存下载任务列表失败: {}", r.error().text);
    return;
  }
  savedVersion_ = version;
}

void Downloader::load() {
  if (tasksFile_.empty()) return;
  auto text = base::readFile(tasksFile_);
  if (!text) {
    if (!base::is(text.error(), base::ErrNoFile) && logf_) logf_("读取下载任务列表失败: {}", text.error().text);
    return;
  }
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("tasks") || !doc["tasks"].is_array()) {
    if (logf_) logf_("下载任务列表已损坏，已忽略: {}", pathToUTF8(tasksFile_));
    return;
  }
  std::set<std::string> unfinished;
  std::vector<std::shared_ptr<Task>> loaded;
  for (const auto& j : doc["tasks"]) {
    if (!j.is_object()) continue;
    auto t = std::make_shared<Task>(j.get<Task>());
    base::readField(j, "wantSha256", t->WantHex);
    base::readField(j, "listed", t->Listed);
    base::readField(j, "validator", t->Validator);
    base::readField(j, "hasPart", t->HasPart);
    try {
      base::readField(j, "ranges", t->Ranges);
    } catch (const std::exception&) {
      t->Ranges.clear();  // not ours: the kept bytes, if any, cannot be placed
      t->HasPart = false;
    }
    base::readField(j, "mirrorFailed", t->MirrorFailed);
    if (t->ID.empty() || t->Path.empty() || t->URL.empty() || index_.contains(t->ID)) continue;
    if (!t->finished()) {
      // It was running when the program ended: it waits for the user with what it kept.
      t->Status = StatusPaused;
      t->Speed = 0;
      t->Downloaded = keptOf(*t);
      if (t->Downloaded == 0 && t->Ranges.empty()) t->HasPart = false;
      t->Kept = 0;
      unfinished.insert(t->Path);
    }
    index_[t->ID] = t;
    loaded.push_back(std::move(t));
  }
  // A finished task's partial file is a leftover of a crash, unless an unfinished task
  // continues under the same name.
  for (auto& t : loaded) {
    if (t->finished() && !unfinished.contains(t->Path)) {
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(partOf(t->Path), ec))) removePart(partOf(t->Path));
      t->HasPart = false;
      t->Ranges.clear();
    }
  }
  tasks_ = std::move(loaded);
  std::int64_t maxSeq = 0;
  for (const auto& t : tasks_) {
    auto dash = t->ID.rfind('-');
    std::int64_t n = 0;
    if (dash != std::string::npos) std::from_chars(t->ID.data() + dash + 1, t->ID.data() + t->ID.size(), n);
    maxSeq = std::max(maxSeq, n);
  }
  seq_ = maxSeq;
}

}  // namespace starloom::download
