#include "download/downloader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/crypto.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/time.h"
#include "github/records.h"
#include "net/http.h"
#include "net/settings_client.h"

namespace fs = std::filesystem;

namespace starloom::download {

namespace {

using base::Error;
using base::Result;
using base::fail;

constexpr int MaxAttempts = 3;

// How many times a download moves on to the next free name when its name is taken while it
// runs (by another program or another local user) before it gives up.
constexpr int MaxRenames = 100;

base::SysTime mustParse(const std::string& s) {
  auto t = base::parseRFC3339(s);
  return t ? *t : std::chrono::system_clock::now();
}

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

template <class J>
void taskToJSON(J& j, const Task& t) {
  j = J{{"id", t.ID},
        {"repo", t.Repo},
        {"name", t.Name},
        {"path", t.Path},
        {"url", t.URL},
        {"total", t.Total},
        {"downloaded", t.Downloaded},
        {"speed", t.Speed},
        {"status", t.Status},
        {"error", t.Error},
        {"attempt", t.Attempt},
        {"createdAt", t.CreatedAt},
        {"finishedAt", t.FinishedAt},
        {"sha256", t.Sha256},
        {"verified", t.Verified}};
}

}  // namespace

bool Task::finished() const {
  return Status == StatusDone || Status == StatusFailed || Status == StatusCanceled;
}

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
  base::readField(j, "speed", t.Speed);
  base::readField(j, "status", t.Status);
  base::readField(j, "error", t.Error);
  base::readField(j, "attempt", t.Attempt);
  base::readField(j, "createdAt", t.CreatedAt);
  base::readField(j, "finishedAt", t.FinishedAt);
  base::readField(j, "sha256", t.Sha256);
  base::readField(j, "verified", t.Verified);
}

// Takes an attempt's bytes as they arrive: writes them to the partial file CopyBufferSize at a
// time, reporting progress on the first write, then at most every ProgressInterval, and on the
// write that completes a known length; and hashes them HashBlockSize at a time on the hasher's
// thread, which works through one block while the next one arrives (on one thread the hash
// alone took as long as the transfer on loopback).
class Downloader::ProgressWriter {
 public:
  static constexpr size_t HashBlockSize = 1024 * 1024;
  static_assert(HashBlockSize % CopyBufferSize == 0);

  ProgressWriter(Downloader& d, std::string id, base::NewFile& file)
      : d_(d), id_(std::move(id)), file_(file), last_(std::chrono::steady_clock::now()) {
    for (auto& b : bufs_) b.reserve(HashBlockSize);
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

  // Writes what is left; the lower-case hex SHA-256 of everything taken. Takes nothing after.
  Result<std::string> Finish() {
    const std::string& buf = bufs_[filling_];
    if (buf.size() > written_) {
      if (auto r = write(std::string_view(buf).substr(written_)); !r) return fail(r.error());
    }
    hash_.update(buf);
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
      std::chrono::duration<double> elapsed = std::chrono::system_clock::now() - mustParse(t.CreatedAt);
      if (elapsed.count() > 0.05) t.Speed = static_cast<std::int64_t>(double(t.Downloaded) / elapsed.count());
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
      retryPause_(opts.retryPause),
      settings_(opts.settings ? std::move(opts.settings)
                              : std::make_shared<const config::Settings>(config::Config::Defaults(), "")) {}

Downloader::~Downloader() {
  std::vector<base::Ctx> running;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, ctx] : cancels_) running.push_back(ctx);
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

std::set<std::string> Downloader::reservedPaths(const std::string& except) const {
  std::set<std::string> reserved;
  std::lock_guard lock(mu_);
  for (const auto& t : tasks_) {
    if (!t->finished() && t->ID != except) reserved.insert(t->Path);
  }
  return reserved;
}

Result<fs::path> Downloader::relocate(const std::string& id, const fs::path& taken) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return fail(std::string("任务已移除"));
    name = it->second->Name;
  }
  std::set<std::string> reserved = reservedPaths(id);
  fs::path p = UniquePath(taken.parent_path(), name, [&](const fs::path& c) { return reserved.contains(pathToUTF8(c)); });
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
                               const std::string& digest) {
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
  auto ctx = base::Context::withCancel(base::Context::background());
  // Unfinished tasks reserve their paths even before their partial file exists. The disk is
  // looked at without the lock, so a name may be taken meanwhile: then look again.
  for (;;) {
    std::set<std::string> reserved = reservedPaths("");
    fs::path p = UniquePath(folder, fileName, [&](const fs::path& c) { return reserved.contains(pathToUTF8(c)); });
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

  try {
    std::string wantHex(github::digestHex(github::normalizeDigest(digest)));
    std::thread([this, ctx, id = copy.ID, url, wantHex] { run(ctx, id, url, wantHex); }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(mu_);
      cancels_.erase(copy.ID);
    }
    finish(copy.ID, StatusFailed, e.what());
    std::lock_guard lock(mu_);
    --runs_;
    runsDone_.notify_all();
  }
  return copy;
}

bool Downloader::Cancel(const std::string& id) {
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return false;
    ctx = it->second;
  }
  ctx->cancel();
  return true;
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
  return static_cast<int>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) {
    return t->Status == StatusQueued || t->Status == StatusDownloading;
  }));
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
    t.Status = status;
    t.Sha256 = sha256;
    t.Verified = verified;
    if (!errText.empty()) t.Error = errText;
    t.Speed = 0;
    t.FinishedAt = finishedAt;
    if (t.Status == StatusDone && t.Total > 0) t.Downloaded = t.Total;
  });
}

void Downloader::run(base::Ctx ctx, std::string id, std::string url, std::string wantHex) {
  for (int n = 1; n <= MaxAttempts; ++n) {
    if (ctx->done()) {
      finish(id, StatusCanceled, "");
      break;
    }
    update(id, [n](Task& t) {
      t.Attempt = n;
      t.Status = StatusDownloading;
      t.Error.clear();
    });
    auto r = attempt(ctx, id, url, wantHex);
    if (r) {
      finish(id, StatusDone, "", *r, !wantHex.empty());
      if (logf_) logf_("下载完成: {}", id);
      break;
    }
    // A transfer cut by a cancel is never a failure.
    if (ctx->done()) {
      finish(id, StatusCanceled, "");
      break;
    }
    if (logf_) logf_("下载失败（第 {} 次）: {}", n, r.error().text);
    if (n == MaxAttempts) {
      finish(id, StatusFailed, r.error().text);
      break;
    }
    update(id, [&](Task& t) { t.Error = r.error().text; });
    if (ctx->waitFor(retryPause_ * (1 << (n - 1)))) {
      finish(id, StatusCanceled, "");
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    cancels_.erase(id);
  }
  ctx->cancel();  // releases the context's hooks
  std::lock_guard lock(mu_);
  --runs_;
  runsDone_.notify_all();
}

Result<std::string> Downloader::attempt(const base::Ctx& ctx, const std::string& id, const std::string& url,
                                        const std::string& wantHex) {
  const config::Snapshot cfg = settings_->Current();
  const std::string token = cfg->Token;
  constexpr std::chrono::milliseconds noLimit{0};
  auto client = client_.get(cfg.generation, net::optionsFor(*cfg, noLimit), [&] { return net::clientFor(*cfg, noLimit); });

  net::Request req;
  req.url = url;
  req.headers = {{"User-Agent", build::UserAgent}, {"Accept", "application/octet-stream"}};
  // Only the REST API sees the token; the client drops it when a redirect changes host.
  if (!token.empty() && url.starts_with(tokenBase_ + "/")) req.headers.push_back({"Authorization", "Bearer " + token});

  std::optional<Error> failure;  // a failure of ours that ended the transfer
  std::optional<base::NewFile> file;
  std::optional<ProgressWriter> writer;
  fs::path finalPath, partPath;

  req.onHeaders = [&](const net::Response& resp) {
    if (resp.status != 200) return false;
    {
      std::lock_guard lock(mu_);
      auto it = index_.find(id);
      if (it == index_.end()) {
        failure = Error("任务不存在");
        return false;
      }
      finalPath = pathFromUTF8(it->second->Path);
    }
    std::int64_t total = declaredLength(resp);
    update(id, [&](Task& t) {
      if (total >= 1) t.Total = total;
      t.Downloaded = 0;
    });
    auto f = createPart(id, finalPath, partPath);
    if (!f) {
      failure = f.error();
      return false;
    }
    file.emplace(std::move(*f));
    writer.emplace(*this, id, *file);
    return true;
  };
  req.onData = [&](std::string_view data) {
    if (!writer) return false;
    if (auto r = writer->Take(data); !r) {
      failure = r.error();
      return false;
    }
    return true;
  };

  auto discard = [&](Error e) -> Result<std::string> {
    writer.reset();
    if (file) {
      file.reset();
      removePart(partPath);
    }
    return fail(std::move(e));
  };

  auto resp = client->Do(ctx, req);
  if (failure) return discard(*failure);
  if (!resp) return discard(resp.error());
  if (resp->status != 200) return discard(Error(fmt::format("下载失败，HTTP {}", resp->status)));
  if (!writer) return discard(Error("下载失败，未收到响应头"));
  auto digest = writer->Finish();
  if (!digest) return discard(digest.error());
  const std::string& got = *digest;
  if (!wantHex.empty() && got != wantHex) return discard(Error(DigestMismatch));
  writer.reset();
  auto done = file->Finish();
  if (done) done = moveIntoPlace(id, partPath, finalPath);
  if (!done) {
    removePart(partPath);
    return fail(done.error());
  }
  return got;
}

}  // namespace starloom::download
