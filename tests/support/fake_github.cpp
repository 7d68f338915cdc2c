#include "support/fake_github.h"

#include <fmt/format.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "base/time.h"
#include "support/fake_graphql.h"

namespace starloom::testsupport {

using nlohmann::json;

namespace {

// The service's error body: its message, the page that documents the call, and the status as
// text where the service's newer replies carry it.
std::string serviceError(std::string_view message, std::string_view docs, std::string_view status = "") {
  json j{{"message", message}, {"documentation_url", docs}};
  if (!status.empty()) j["status"] = status;
  return j.dump();
}

std::string lower(std::string_view s) { return base::toLowerASCII(s); }

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hexv = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hexv(s[i + 1]), lo = hexv(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Replaces every occurrence of from by to in the strings of j.
void replaceInStrings(json& j, const std::string& from, const std::string& to) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  } else if (j.is_structured()) {
    for (auto& v : j) replaceInStrings(v, from, to);
  }
}

std::string etagOf(std::string_view body) {
  return fmt::format("W/\"{:016x}\"", std::hash<std::string_view>{}(body));
}

bool etagMatches(const std::string& ifNoneMatch, const std::string& etag) {
  for (auto& part : base::split(ifNoneMatch, ',')) {
    std::string p = base::trimmed(part);
    if (p == "*" || p == etag) return true;
  }
  return false;
}

int intParam(const httplib::Request& req, const char* name, int dflt, int lo, int hi) {
  if (!req.has_param(name)) return dflt;
  try {
    return std::clamp(std::stoi(req.get_param_value(name)), lo, hi);
  } catch (...) {
    return dflt;
  }
}

std::string contentTypeFor(const std::string& name) {
  if (name.ends_with(".zip")) return "application/zip";
  if (name.ends_with(".gz") || name.ends_with(".tgz")) return "application/gzip";
  if (name.ends_with(".exe") || name.ends_with(".msi")) return "application/x-msdownload";
  return "application/octet-stream";
}

// The accepted socket serving a request: its own port is the fake's and its peer's is the
// client's.
int acceptedSocket(int localPort, int remotePort) {
#ifdef _WIN32
  // No table of open sockets to search: tests leave Reset faults out there.
  (void)localPort;
  (void)remotePort;
  return -1;
#else
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in self{}, peer{};
    socklen_t selfLen = sizeof self, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 || self.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    if (ntohs(self.sin_port) == localPort && ntohs(peer.sin_port) == remotePort) return fd;
  }
  return -1;
#endif
}

}  // namespace

json fixture(std::string_view file) {
  std::string path = std::string(SLM_FIXTURES_DIR) + "/" + std::string(file);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

json fixtureBody(std::string_view file) { return fixture(file)["body"]; }

FakeGitHub::FakeGitHub() : FakeGitHub(Options{}) {}

FakeGitHub::FakeGitHub(Options opts) : opts_(std::move(opts)), server_(opts_.threads) {
  // The recordings are older than some fields the service now always sends and its published
  // description requires; they are added with the values an ordinary repository, file and
  // commit have today.
  repoTemplate_ = fixtureBody("user-starred.json").at(0);
  repoTemplate_["archived"] = false;
  repoTemplate_["disabled"] = false;
  repoTemplate_["has_pages"] = false;
  repoTemplate_["has_projects"] = true;
  repoTemplate_["license"] = nullptr;
  repoTemplate_["node_id"] = "R_kgDOAAAAAQ";
  repoTemplate_["owner"]["node_id"] = "U_kgDOAAAAAQ";
  repoTemplate_["deployments_url"] = repoTemplate_["url"].get<std::string>() + "/deployments";
  releaseTemplate_ = fixtureBody("repo-releases.json").at(0);
  assetTemplate_ = releaseTemplate_["assets"].at(0);
  assetTemplate_["digest"] = nullptr;  // files uploaded before the service computed digests
  releaseTemplate_["assets"] = json::array();
  commitTemplate_ = fixtureBody("repo-commits-path.json").at(0);
  commitTemplate_["commit"]["verification"]["verified_at"] = nullptr;
  userTemplate_ = fixtureBody("user.json");
  notFoundBody_ = fixtureBody("error-404.json");
  badCredentialsBody_ = fixtureBody("error-401.json");

  limit_ = remaining_ = opts_.rateLimit;
  reset_ = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;

  // Clients keep their connections, as they would with the service.
  server_.http().set_keep_alive_max_count(10000);
  server_.http().Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_.http().Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_.start();
}

FakeGitHub::~FakeGitHub() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  server_.stop();
}

std::string FakeGitHub::baseURL() const { return server_.url(); }

json FakeGitHub::makeRepo(std::string_view fullName) const {
  json j = repoTemplate_;
  std::string full(fullName);
  auto slash = full.find('/');
  std::string owner = full.substr(0, slash), name = slash == std::string::npos ? full : full.substr(slash + 1);
  replaceInStrings(j, repoTemplate_["full_name"].get<std::string>(), full);
  j["id"] = std::hash<std::string>{}(full) % 100000000;
  j["name"] = name;
  j["full_name"] = full;
  j["owner"]["login"] = owner;
  j["owner"]["html_url"] = "https://github.com/" + owner;
  j["html_url"] = "https://github.com/" + full;
  j["description"] = "Fake repository " + full;
  j["stargazers_count"] = static_cast<int>(full.size() * 7);
  j["language"] = "Go";
  j["fork"] = false;
  j["archived"] = false;
  return j;
}

json FakeGitHub::makeRelease(std::string_view fullName, const ReleaseDef& def) const {
  json j = releaseTemplate_;
  std::string full(fullName);
  j["body"] = def.body;
  replaceInStrings(j, "github/hub", full);
  static std::atomic<long long> nextID{1000};
  j["id"] = nextID++;
  j["tag_name"] = def.tag;
  j["name"] = def.name.empty() ? def.tag : def.name;
  j["body"] = def.body;
  j["html_url"] = "https://github.com/" + full + "/releases/tag/" + def.tag;
  j["draft"] = def.draft;
  j["prerelease"] = def.prerelease;
  j["created_at"] = def.createdAt;
  j["published_at"] = def.publishedAt.empty() ? json(nullptr) : json(def.publishedAt);
  json assets = json::array();
  for (auto& [name, size] : def.assets) {
    json a = assetTemplate_;
    long long id = nextID++;
    a["id"] = id;
    a["name"] = name;
    a["label"] = "";
    a["size"] = size;
    a["content_type"] = contentTypeFor(name);
    a["url"] = fmt::format("{}/repos/{}/releases/assets/{}", baseURL(), full, id);
    a["browser_download_url"] = fmt::format("{}/downloads/{}/{}/{}", baseURL(), full, def.tag, name);
    assets.push_back(std::move(a));
  }
  j["assets"] = std::move(assets);
  return j;
}

json FakeGitHub::makeCommit(std::string_view fullName, std::string_view sha, std::string_view message,
                            std::string_view author, std::string_view date) const {
  json j = commitTemplate_;
  std::string full(fullName);
  replaceInStrings(j, "stapler/stapler", full);
  replaceInStrings(j, commitTemplate_["sha"].get<std::string>(), std::string(sha));
  j["sha"] = sha;
  j["html_url"] = fmt::format("https://github.com/{}/commit/{}", full, sha);
  j["commit"]["message"] = message;
  j["commit"]["author"]["name"] = author;
  j["commit"]["author"]["date"] = date;
  j["commit"]["committer"]["date"] = date;
  return j;
}

FakeGitHub::RepoData& FakeGitHub::data(std::string_view fullName) { return repos_[lower(fullName)]; }

FakeGitHub::Starred FakeGitHub::starredEntry(const std::string& fullName, const json& repo) {
  const auto first = std::chrono::sys_days(std::chrono::year(2024) / 6 / 1);
  std::string at = base::formatRFC3339(first - std::chrono::hours(stars_++));
  return Starred{lower(fullName), repo.dump(), std::move(at)};
}

void FakeGitHub::starRepo(const json& repo) {
  std::string full = repo.value("full_name", "");
  std::lock_guard lock(mu_);
  data(full);
  starred_.push_back(starredEntry(full, repo));
}

void FakeGitHub::setStarredAt(std::string_view fullName, std::string at) {
  std::lock_guard lock(mu_);
  std::string key = lower(fullName);
  for (Starred& s : starred_) {
    if (s.key == key) s.starredAt = at;
  }
}

json FakeGitHub::star(std::string_view fullName) {
  json repo = makeRepo(fullName);
  starRepo(repo);
  return repo;
}

void FakeGitHub::unstar(std::string_view fullName) {
  std::lock_guard lock(mu_);
  std::string key = lower(fullName);
  std::erase_if(starred_, [&](const Starred& r) { return r.key == key; });
}

void FakeGitHub::populate(int n, int releasesEach, int readmeOnlyEvery) {
  for (int i = 0; i < n; ++i) {
    std::string full = fmt::format("owner{}/repo{}", i, i);
    json repo = makeRepo(full);
    std::vector<json> releases;
    bool readmeOnly = readmeOnlyEvery > 0 && (i + 1) % readmeOnlyEvery == 0;
    if (!readmeOnly) {
      for (int k = releasesEach - 1; k >= 0; --k) {
        ReleaseDef def;
        def.tag = fmt::format("v1.0.{}", k);
        def.publishedAt = fmt::format("2024-01-{:02}T00:00:00Z", 1 + k % 28);
        def.createdAt = def.publishedAt;
        def.assets = {{fmt::format("repo{}-{}-windows-amd64.zip", i, def.tag), 1024},
                       {fmt::format("repo{}-{}-linux-amd64.tar.gz", i, def.tag), 2048}};
        releases.push_back(makeRelease(full, def));
      }
    }
    json commit = makeCommit(full, fmt::format("{:040x}", std::hash<std::string>{}(full)), "Update README.md",
                             "Fake Author", "2024-02-01T00:00:00Z");
    std::lock_guard lock(mu_);
    Starred entry = starredEntry(full, repo);
    RepoData& d = data(full);
    d.releases = std::move(releases);
    d.releaseBodies.clear();
    d.readme = "# " + full + "\n\nA fake README.\n";
    d.commits = {std::move(commit)};
    starred_.push_back(std::move(entry));
  }
}

void FakeGitHub::setReleases(std::string_view fullName, std::vector<json> releases) {
  std::lock_guard lock(mu_);
  RepoData& d = data(fullName);
  d.releases = std::move(releases);
  d.releaseBodies.clear();
}

void FakeGitHub::pushRelease(std::string_view fullName, json release) {
  std::lock_guard lock(mu_);
  RepoData& d = data(fullName);
  d.releases.insert(d.releases.begin(), std::move(release));
  d.releaseBodies.clear();
}

void FakeGitHub::setReadme(std::string_view fullName, std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  data(fullName).readme = std::move(text);
}

void FakeGitHub::setReadmeCommits(std::string_view fullName, std::vector<json> commits) {
  std::lock_guard lock(mu_);
  data(fullName).commits = std::move(commits);
}

void FakeGitHub::setEmptyRepository(std::string_view fullName, bool empty) {
  std::lock_guard lock(mu_);
  data(fullName).empty = empty;
}

void FakeGitHub::setQuota(std::int64_t limit, std::int64_t remaining, std::int64_t resetUnix) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  remaining_ = remaining;
  reset_ = resetUnix;
}

void FakeGitHub::inject(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void FakeGitHub::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<FakeGitHub::LoggedRequest> FakeGitHub::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<FakeGitHub::LoggedRequest> FakeGitHub::requests(std::string_view pathPrefix) const {
  std::lock_guard lock(mu_);
  std::vector<LoggedRequest> out;
  for (auto& r : log_) {
    if (r.path.starts_with(pathPrefix)) out.push_back(r);
  }
  return out;
}

void FakeGitHub::clearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::int64_t FakeGitHub::quotaUsed() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::int64_t FakeGitHub::remaining() const {
  std::lock_guard lock(mu_);
  return remaining_;
}

void FakeGitHub::passGate(std::string_view path) {
  int n = gate_.load();
  if (n <= 0 || !path.ends_with("/releases")) return;
  std::unique_lock lock(gateMu_);
  if (++gateWaiting_ >= n) {
    gateWaiting_ = 0;
    ++gateRound_;
    gateCv_.notify_all();
    return;
  }
  auto round = gateRound_;
  if (!gateCv_.wait_for(lock, std::chrono::seconds(5), [&] { return gateRound_ != round; })) --gateWaiting_;
}

void FakeGitHub::handle(const httplib::Request& req, httplib::Response& res) {
  int now = ++inFlight_;
  for (int seen = maxInFlight_.load(); now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {
  }
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{inFlight_};
  std::string path = req.target.substr(0, req.target.find('?'));
  passGate(path);
  LoggedRequest entry;
  entry.method = req.method;
  entry.target = req.target;
  entry.path = path;
  if (req.method == "POST") entry.body = req.body;
  for (auto& [k, v] : req.headers) entry.headers.emplace(lower(k), v);

  // Release files: no quota, no API headers.
  if (path.starts_with("/downloads/")) {
    std::int64_t size = -1;
    {
      std::lock_guard lock(mu_);
      auto segs = base::split(path, '/');  // "", downloads, owner, repo, tag, file
      if (segs.size() == 6) {
        auto it = repos_.find(lower(percentDecode(segs[2]) + "/" + percentDecode(segs[3])));
        std::string tag = percentDecode(segs[4]), file = percentDecode(segs[5]);
        if (it != repos_.end()) {
          for (auto& rel : it->second.releases) {
            if (rel.value("tag_name", "") != tag) continue;
            for (auto& a : rel["assets"]) {
              if (a.value("name", "") == file) size = a.value("size", std::int64_t{0});
            }
          }
        }
      }
    }
    if (auto ms = latencyMs_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (size < 0) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
    } else {
      res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string chunk(std::min<size_t>(length, 64 * 1024), '\0');
                                 for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + (offset + i) % 26);
                                 return sink.write(chunk.data(), chunk.size());
                               });
    }
    entry.status = res.status;
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
    return;
  }

  Reply reply;
  std::optional<Fault> hit;
  std::chrono::milliseconds delay{latencyMs_.load()};
  std::int64_t limit, remaining, reset, used;
  bool query = false;  // answered below, outside the lock
  entry.arrived = std::chrono::steady_clock::now();
  std::optional<Reply> refusal = admit(entry, now);
  {
    std::lock_guard lock(mu_);
    auto fault = refusal ? faults_.end() : std::find_if(faults_.begin(), faults_.end(), [&](Fault& f) {
      if (f.times == 0) return false;
      bool matches = f.path.ends_with('*') ? path.starts_with(std::string_view(f.path).substr(0, f.path.size() - 1))
                                           : f.path.empty() || f.path == path;
      if (!f.query.empty()) {
        auto q = req.target.find('?');
        matches = matches && q != std::string::npos && req.target.find(f.query, q) != std::string::npos;
      }
      if (matches && f.after > 0) {
        --f.after;
        return false;
      }
      return matches;
    });
    if (refusal) {
      reply = std::move(*refusal);
      delay = std::chrono::milliseconds(0);
    } else if (fault != faults_.end()) {
      hit = *fault;
      if (fault->kind != Fault::Kind::Reply && fault->body.empty()) {
        reply = taggedRoute(req, path);
      } else {
        reply.status = fault->status;
        reply.body = fault->body;
      }
      reply.headers.insert(reply.headers.end(), fault->headers.begin(), fault->headers.end());
      reply.rateHeaders = fault->rateHeaders;
      delay += fault->delay;
      if (fault->times > 0 && --fault->times == 0) faults_.erase(fault);
    } else if (!opts_.token.empty() && path != "/rate_limit" &&
               req.get_header_value("Authorization") != "Bearer " + opts_.token) {
      reply.status = 401;
      reply.body = badCredentialsBody_.dump();
      reply.costs = false;
    } else if (path == "/graphql") {
      query = true;
    } else if (path != "/rate_limit" && remaining_ <= 0) {
      reply.status = opts_.quotaStatus;
      reply.body = rateLimitBody();
      reply.costs = false;
    } else if (auto denied = permissionDenial(path)) {
      reply = std::move(*denied);
    } else {
      reply = taggedRoute(req, path);
      if (reply.status == 200 && etagMatches(req.get_header_value("If-None-Match"), reply.etag)) {
        reply.status = 304;
        reply.body.clear();
      }
    }
    if (opts_.classicScopes) {
      // A classic token's scopes are named on every reply, also when it has none (an
      // injected reply's own values stay).
      const std::pair<std::string, std::string> named[] = {{"X-OAuth-Scopes", *opts_.classicScopes},
                                                           {"X-Accepted-OAuth-Scopes", ""}};
      for (const auto& [name, value] : named) {
        bool given = std::ranges::any_of(reply.headers, [&](const auto& h) { return base::equalFoldASCII(h.first, name); });
        if (!given) reply.headers.emplace_back(name, value);
      }
    }
    if (!query && reply.costs && reply.status != 304) {
      if (remaining_ > 0) --remaining_;
      ++used_;
    }
    limit = limit_;
    remaining = remaining_;
    reset = reset_;
    used = limit_ - remaining_;
    if (path == "/graphql") {
      limit = gqlLimit_;
      remaining = gqlRemaining_;
      used = gqlLimit_ - gqlRemaining_;
    }
  }
  if (query) {
    // The service answers queries side by side: only the data each one reads is locked.
    reply = graphqlRoute(req);
    delay = std::chrono::milliseconds(gqlLatencyMs_.load() + gqlPerRepoMs_.load() * reply.repositories);
    std::lock_guard lock(mu_);
    remaining = gqlRemaining_;
    used = gqlLimit_ - gqlRemaining_;
  }
  if (hit && hit->hold) hit->hold();
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  if (hit && hit->kind == Fault::Kind::Reset) {
    // Closing the socket under the server makes its reply go nowhere: the client hears the
    // connection end without a byte.
#ifndef _WIN32
    if (int fd = acceptedSocket(port(), req.remote_port); fd >= 0) ::shutdown(fd, SHUT_RDWR);
#endif
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
    return;
  }

  res.status = reply.status;
  if (reply.rateHeaders) {
    res.set_header("x-ratelimit-limit", std::to_string(limit));
    res.set_header("x-ratelimit-remaining", std::to_string(remaining));
    res.set_header("x-ratelimit-reset", std::to_string(reset));
    res.set_header("x-ratelimit-used", std::to_string(used));
    res.set_header("x-ratelimit-resource", path == "/graphql" ? "graphql" : "core");
  }
  res.set_header("x-github-api-version-selected", "2022-11-28");
  res.set_header("x-github-media-type", "github.v3; format=json");
  for (auto& [k, v] : reply.headers) {
    for (auto it = res.headers.begin(); it != res.headers.end();) {
      it = base::equalFoldASCII(it->first, k) ? res.headers.erase(it) : std::next(it);
    }
    res.set_header(k, v);
  }
  if (hit && hit->kind != Fault::Kind::Reply) {
    misbehave(res, *hit, std::move(reply));
  } else if (reply.status != 304 && !(reply.body.empty() && reply.status >= 400)) {
    res.set_content(reply.body, reply.contentType);
  }
  entry.status = res.status;
  afterReply(entry, res);
  std::lock_guard lock(mu_);
  log_.push_back(std::move(entry));
}

namespace {

template <class Log>
void dropBefore(Log& log, std::chrono::steady_clock::time_point from) {
  while (!log.empty() && log.front().at <= from) log.pop_front();
}

}  // namespace

void FakeGitHub::setLimits(Limits l) {
  std::lock_guard lock(limMu_);
  limits_ = l;
}

int FakeGitHub::refusedForLimits() const {
  std::lock_guard lock(limMu_);
  return refused_;
}

std::vector<FakeGitHub::LoggedRequest> FakeGitHub::requestsInsideWait() const {
  std::lock_guard lock(limMu_);
  return insideWait_;
}

std::optional<FakeGitHub::Reply> FakeGitHub::admit(const LoggedRequest& entry, int inFlight) {
  using namespace std::chrono;
  const auto at = entry.arrived;
  const bool graphql = entry.path == "/graphql";
  std::lock_guard lock(limMu_);
  if (at >= waitFrom_ && at < waitUntil_) insideWait_.push_back(entry);
  const auto from = at - limits_.window;
  dropBefore(restArrivals_, from);
  dropBefore(graphqlArrivals_, from);
  dropBefore(servedAll_, from);
  dropBefore(servedGraphql_, from);
  auto& arrivals = graphql ? graphqlArrivals_ : restArrivals_;
  arrivals.push_back({at});
  if (!limits_.enforce) return std::nullopt;

  // How long until the request would pass; zero when it passes now.
  steady_clock::duration wait{0};
  if (inFlight > limits_.concurrent) wait = seconds(1);
  const std::size_t points = graphql ? limits_.graphqlPoints : limits_.restPoints;
  if (arrivals.size() > points) wait = std::max(wait, arrivals[arrivals.size() - points - 1].at + limits_.window - at);
  auto overTime = [&](const std::deque<Served>& log, steady_clock::duration budget) {
    steady_clock::duration total{0};
    for (const Served& s : log) total += s.took;
    for (const Served& s : log) {
      if (total <= budget) break;
      total -= s.took;
      wait = std::max(wait, s.at + limits_.window - at);
    }
  };
  overTime(servedAll_, limits_.cpu);
  if (graphql) overTime(servedGraphql_, limits_.graphqlCpu);
  if (wait <= steady_clock::duration::zero()) return std::nullopt;

  ++refused_;
  Reply r;
  r.status = limits_.status;
  r.body = secondaryLimitBody();
  r.costs = false;
  if (limits_.retryAfter) r.headers.emplace_back("retry-after", std::to_string(ceil<seconds>(wait).count()));
  return r;
}

void FakeGitHub::afterReply(const LoggedRequest& entry, const httplib::Response& res) {
  using namespace std::chrono;
  const auto end = steady_clock::now();
  std::lock_guard lock(limMu_);
  Served s{end, end - entry.arrived};
  servedAll_.push_back(s);
  if (entry.path == "/graphql") servedGraphql_.push_back(s);
  if (res.status != 403 && res.status != 429) return;

  // The client has been told to wait: until the reset of a spent quota, else as retry-after
  // says, else a minute when the refusal is about pace.
  steady_clock::time_point until{};
  const std::string remaining = res.get_header_value("x-ratelimit-remaining");
  const std::string retryAfter = res.get_header_value("retry-after");
  if (remaining == "0") {
    std::int64_t reset = std::atoll(res.get_header_value("x-ratelimit-reset").c_str());
    auto left = seconds(reset) - duration_cast<seconds>(system_clock::now().time_since_epoch());
    if (left > seconds(0)) until = end + left;
  } else if (!retryAfter.empty()) {
    until = end + seconds(std::atoll(retryAfter.c_str()));
  } else if (res.status == 429 || base::toLowerASCII(res.body).find("rate limit") != std::string::npos) {
    until = end + seconds(60);
  }
  if (until <= end) return;
  if (end >= waitUntil_) waitFrom_ = end + milliseconds(waitGraceMs_.load());
  waitUntil_ = std::max(waitUntil_, until);
}

void FakeGitHub::misbehave(httplib::Response& res, const Fault& f, Reply reply) {
  auto body = std::make_shared<const std::string>(std::move(reply.body));
  if (f.kind == Fault::Kind::Truncate) {
    // Returning false after the first bytes makes the server drop the connection with the
    // rest of the announced length unsent.
    res.set_content_provider(body->size(), reply.contentType,
                             [body, cut = std::min(f.cut, body->size())](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < cut) sink.write(body->data() + offset, cut - offset);
                               return false;
                             });
    return;
  }
  auto stalled = std::make_shared<bool>(false);
  res.set_content_provider(
      body->size(), reply.contentType,
      [this, body, stalled, chunk = std::max<size_t>(f.chunk, 1), gap = f.gap, stallAt = f.stallAt,
       stall = f.stall](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset > 0) pause(gap);
        if (!*stalled && offset >= stallAt) {
          *stalled = true;
          pause(stall);
        }
        if (stoppingNow()) return false;
        return sink.write(body->data() + offset, std::min(chunk, length));
      });
}

void FakeGitHub::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu_);
  stopCv_.wait_for(lock, d, [&] { return stopping_; });
}

bool FakeGitHub::stoppingNow() {
  std::lock_guard lock(stopMu_);
  return stopping_;
}

FakeGitHub::Fault FakeGitHub::quotaSpent(std::string path, int times) {
  Fault f = fault(std::move(path), 403, rateLimitBody(), times);
  f.headers = {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-used", "5000"}};
  return f;
}

std::string FakeGitHub::rateLimitBody() {
  return json{{"message", "API rate limit exceeded for user ID 1. If you reach out to GitHub Support for help, "
                          "please include the request ID."},
              {"documentation_url", "https://docs.github.com/rest/overview/rate-limits-for-the-rest-api"}}
      .dump();
}

FakeGitHub::Fault FakeGitHub::secondaryLimit(std::string path, int status, std::optional<int> retryAfter, int times) {
  Fault f = fault(std::move(path), status, secondaryLimitBody(), times);
  if (retryAfter) f.headers = {{"retry-after", std::to_string(*retryAfter)}};
  return f;
}

std::string FakeGitHub::secondaryLimitBody() {
  return json{{"message", "You have exceeded a secondary rate limit. Please wait a few minutes before you try again. "
                          "If you reach out to GitHub Support for help, please include the request ID "
                          "0400:3C5E:1B2D3F:1C4E5A:67A0B1C2."},
              {"documentation_url",
               "https://docs.github.com/free-pro-team@latest/rest/overview/rate-limits-for-the-rest-api"
               "#about-secondary-rate-limits"}}
      .dump();
}

void FakeGitHub::setGraphqlQuota(std::int64_t limit, std::int64_t remaining) {
  std::lock_guard lock(mu_);
  gqlLimit_ = limit;
  gqlRemaining_ = remaining;
}

std::int64_t FakeGitHub::graphqlUsed() const {
  std::lock_guard lock(mu_);
  return gqlUsed_;
}

FakeGitHub::Reply FakeGitHub::graphqlRoute(const httplib::Request& req) {
  Reply r;
  r.costs = false;
  r.graphql = true;
  if (req.method != "POST") {
    r.status = 404;
    r.body = notFoundBody_.dump();
    return r;
  }
  if (req.get_header_value("Authorization").empty()) {
    r.status = 401;
    r.body = json{{"message", "This endpoint requires you to be authenticated."},
                  {"documentation_url", "https://docs.github.com/graphql/guides/forming-calls-with-graphql#authenticating-with-graphql"}}
                 .dump();
    return r;
  }
  std::unique_lock lock(mu_);
  if (gqlRemaining_ <= 0) {
    // The service answers a spent GraphQL quota with status 200 and an error of its own type.
    r.body = json{{"errors", json::array({json{{"type", "RATE_LIMITED"},
                                               {"code", "graphql_rate_limit"},
                                               {"message", "API rate limit already exceeded for user ID 1."}}})}}
                 .dump();
    return r;
  }
  lock.unlock();
  auto out = graphql::execute(req.body, [this](const std::string& owner, const std::string& name) {
    std::lock_guard node(mu_);
    return repositoryNode(owner, name);
  });
  if (!out.reply.contains("data") && !out.reply.contains("errors")) r.status = 400;
  r.repositories = out.repositories;
  r.body = out.reply.dump();
  lock.lock();
  const std::int64_t cost = std::max(1, (out.connections + 50) / 100);
  gqlRemaining_ = std::max<std::int64_t>(0, gqlRemaining_ - cost);
  gqlUsed_ += cost;
  return r;
}

std::optional<json> FakeGitHub::repositoryNode(const std::string& owner, const std::string& name) {
  auto it = repos_.find(lower(owner + "/" + name));
  if (it == repos_.end()) return std::nullopt;
  const RepoData& d = it->second;
  json releases = json::array();
  for (const json& rel : d.releases) {
    json files = json::array();
    for (const json& a : rel.value("assets", json::array())) {
      files.push_back({{"__typename", "ReleaseAsset"},
                       {"name", a.value("name", "")},
                       {"size", a.value("size", 0)},
                       {"contentType", a.value("content_type", "")},
                       {"downloadUrl", a.value("browser_download_url", "")},
                       {"url", a.value("browser_download_url", "")}});
    }
    releases.push_back({{"__typename", "Release"},
                        {"databaseId", rel.value("id", 0)},
                        {"tagName", rel.value("tag_name", "")},
                        {"name", rel.contains("name") ? rel["name"] : json(nullptr)},
                        {"url", rel.value("html_url", "")},
                        {"isDraft", rel.value("draft", false)},
                        {"isPrerelease", rel.value("prerelease", false)},
                        {"publishedAt", rel.contains("published_at") ? rel["published_at"] : json(nullptr)},
                        {"createdAt", rel.value("created_at", "")},
                        {"releaseAssets", std::move(files)}});
  }
  json node{{"__typename", "Repository"},
            {"nameWithOwner", owner + "/" + name},
            {"releases", std::move(releases)},
            {"defaultBranchRef", nullptr}};
  if (!d.empty) {
    json history = json::array();
    for (const json& c : d.commits) {
      const json& commit = c.value("commit", json::object());
      const json& author = commit.value("author", json::object());
      history.push_back({{"__typename", "Commit"},
                         {"__path", "README.md"},
                         {"oid", c.value("sha", "")},
                         {"message", commit.value("message", "")},
                         {"url", c.value("html_url", "")},
                         {"committedDate", commit.value("committer", json::object()).value("date", "")},
                         {"author", {{"__typename", "GitActor"},
                                     {"name", author.value("name", "")},
                                     {"email", author.value("email", "")},
                                     {"date", author.value("date", "")}}}});
    }
    json head = history.empty() ? json{{"__typename", "Commit"}, {"oid", fmt::format("{:040x}", 1)}}
                                : history[0];
    head["history"] = std::move(history);
    node["defaultBranchRef"] = {{"__typename", "Ref"}, {"name", "main"}, {"target", std::move(head)}};
  }
  return node;
}

FakeGitHub::Reply FakeGitHub::taggedRoute(const httplib::Request& req, const std::string& path) {
  Reply r = route(req, path);
  if (r.status == 200) {
    r.etag = etagOf(r.body);
    r.headers.emplace_back("ETag", r.etag);
  }
  return r;
}

FakeGitHub::Reply FakeGitHub::route(const httplib::Request& req, const std::string& path) {
  Reply r;
  if (path == "/user/starred") return starredPage(req);
  if (path == "/user") {
    json u = userTemplate_;
    u["login"] = opts_.login;
    u["html_url"] = "https://github.com/" + opts_.login;
    r.body = u.dump();
    return r;
  }
  if (path == "/rate_limit") {
    json core{{"limit", limit_}, {"remaining", remaining_}, {"reset", reset_}, {"used", limit_ - remaining_},
              {"resource", "core"}};
    json search{{"limit", 30}, {"remaining", 30}, {"reset", reset_}, {"used", 0}, {"resource", "search"}};
    r.body = json{{"resources", {{"core", core}, {"search", search}}}, {"rate", core}}.dump();
    r.costs = false;
    return r;
  }
  auto segs = base::split(path, '/');  // "", repos, owner, name, rest...
  if (segs.size() >= 5 && segs[1] == "repos") {
    std::string full = percentDecode(segs[2]) + "/" + percentDecode(segs[3]);
    std::string rest;
    for (size_t i = 4; i < segs.size(); ++i) rest += (i > 4 ? "/" : "") + segs[i];
    return repoRoute(req, full, rest);
  }
  r.status = 404;
  r.body = notFoundBody_.dump();
  return r;
}

FakeGitHub::Reply FakeGitHub::repoRoute(const httplib::Request& req, const std::string& fullName,
                                        const std::string& rest) {
  Reply r;
  auto it = repos_.find(lower(fullName));
  if (it == repos_.end()) {
    r.status = 404;
    r.body = notFoundBody_.dump();
    return r;
  }
  RepoData& d = it->second;
  if (rest == "releases") {
    int perPage = intParam(req, "per_page", 30, 1, 100);
    int page = intParam(req, "page", 1, 1, 1 << 20);
    auto [body, fresh] = d.releaseBodies.try_emplace({perPage, page});
    if (fresh) {
      json list = json::array();
      size_t from = static_cast<size_t>(page - 1) * perPage;
      for (size_t i = from; i < d.releases.size() && i < from + perPage; ++i) list.push_back(d.releases[i]);
      body->second = list.dump();
    }
    r.body = body->second;
    return r;
  }
  if (rest.starts_with("releases/tags/")) {
    // Drafts have no tag yet: only a published release answers.
    const std::string tag = percentDecode(std::string_view(rest).substr(14));
    for (const json& rel : d.releases) {
      if (rel.value("tag_name", "") != tag || rel.value("draft", false)) continue;
      r.body = rel.dump();
      return r;
    }
    r.status = 404;
    r.body = serviceError("Not Found", "https://docs.github.com/rest/releases/releases#get-a-release-by-tag-name", "404");
    return r;
  }
  if (rest == "commits") {
    if (d.empty) {
      r.status = 409;
      r.body = serviceError("Git Repository is empty.", "https://docs.github.com/rest/commits/commits#list-commits");
      return r;
    }
    int perPage = intParam(req, "per_page", 30, 1, 100);
    json list = json::array();
    for (size_t i = 0; i < d.commits.size() && i < static_cast<size_t>(perPage); ++i) list.push_back(d.commits[i]);
    r.body = list.dump();
    return r;
  }
  if (rest == "readme") {
    if (!d.readme) {
      r.status = 404;
      r.body = serviceError("Not Found", "https://docs.github.com/rest/repos/contents#get-a-repository-readme");
      return r;
    }
    std::string accept = req.get_header_value("Accept");
    if (accept.find(".raw") != std::string::npos) {
      r.body = *d.readme;
      r.contentType = "application/vnd.github.raw; charset=utf-8";
      return r;
    }
    json j = fixtureBody("readme.json");
    replaceInStrings(j, "hub4j-test-org/test-readme", fullName);
    j["size"] = d.readme->size();
    j["content"] = base::base64Encode(*d.readme);
    r.body = j.dump();
    return r;
  }
  r.status = 404;
  r.body = notFoundBody_.dump();
  return r;
}

std::optional<FakeGitHub::Reply> FakeGitHub::permissionDenial(const std::string& path) const {
  if (opts_.classicScopes) return std::nullopt;  // public data needs no scope
  std::string needed;
  if (path == "/user/starred") needed = "starring";
  else if (path.starts_with("/repos/")) needed = "contents";
  if (needed.empty() || std::ranges::find(opts_.permissions, needed) != opts_.permissions.end()) return std::nullopt;
  Reply r;
  r.status = 403;
  r.body = serviceError("Resource not accessible by personal access token", "https://docs.github.com/rest", "403");
  r.headers.emplace_back("X-Accepted-GitHub-Permissions", needed + "=read");
  return r;
}

FakeGitHub::Reply FakeGitHub::starredPage(const httplib::Request& req) {
  Reply r;
  int perPage = intParam(req, "per_page", 30, 1, 100);
  int page = intParam(req, "page", 1, 1, 1 << 20);
  size_t from = static_cast<size_t>(page - 1) * perPage;
  // The star media type wraps each repository with the time of its star.
  const bool withTimes = req.get_header_value("Accept").find("star+json") != std::string::npos;
  r.body = "[";
  for (size_t i = from; i < starred_.size() && i < from + perPage; ++i) {
    if (i > from) r.body += ',';
    if (withTimes) r.body += "{\"starred_at\":" + json(starred_[i].starredAt).dump() + ",\"repo\":";
    r.body += starred_[i].text;
    if (withTimes) r.body += '}';
  }
  r.body += ']';
  r.headers.emplace_back("X-GitHub-Media-Type", withTimes ? "github.v3; param=star; format=json" : "github.v3; format=json");
  int last = std::max<int>(1, static_cast<int>((starred_.size() + perPage - 1) / perPage));
  auto link = [&](int p, const char* rel) {
    return fmt::format("<{}/user/starred?per_page={}&page={}>; rel=\"{}\"", baseURL(), perPage, p, rel);
  };
  std::vector<std::string> links;
  if (page < last) {
    links.push_back(link(page + 1, "next"));
    links.push_back(link(last, "last"));
  }
  if (page > 1) {
    links.push_back(link(1, "first"));
    links.push_back(link(std::min(page - 1, last), "prev"));
  }
  if (!links.empty()) {
    std::string joined;
    for (auto& l : links) joined += (joined.empty() ? "" : ", ") + l;
    r.headers.emplace_back("Link", joined);
  }
  return r;
}

}  // namespace starloom::testsupport
