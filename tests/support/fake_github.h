// An in-process fake of the GitHub REST API on an ephemeral loopback port, for tests and
// benchmarks. Payloads are built from the recorded replies in SLM_FIXTURES_DIR.
//
// Serves: POST /graphql (the repository field with releases, files and the default branch's
// README history; see fake_graphql.h), GET /user/starred (real pagination, Link header, the
// star media type with each star's time), /repos/{o}/{r}/releases (ETags, 304),
// /repos/{o}/{r}/releases/tags/{tag} (published releases only), /repos/{o}/{r}/commits (409 for
// an empty repository), /repos/{o}/{r}/readme (raw or
// JSON), /user, /rate_limit, and /downloads/{o}/{r}/{tag}/{file} (release files of the asset's
// size). Every API reply carries x-ratelimit-* headers that count down; a quota-costing request
// is one that is answered by the API other than 304, /rate_limit and downloads. When the quota is
// spent the API answers 403 (or 429) like the service does. Faults can be injected per path
// prefix: a scripted status, body, headers and delay, or a misbehaving connection (closed
// without a reply, a body cut short of its Content-Length, a body trickled out or stalled).
// Every request is logged, and all of it is safe to change while requests are being served.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace starloom::testsupport {

// The body of a recorded exchange in SLM_FIXTURES_DIR (e.g. "repo-releases.json").
nlohmann::json fixtureBody(std::string_view file);
// The whole recorded exchange: source, request, status, headers, body.
nlohmann::json fixture(std::string_view file);

class FakeGitHub {
 public:
  struct Options {
    std::size_t threads = 64;   // concurrent requests served
    std::string token;          // when set, API requests need "Bearer <token>" (else 401)
    std::string login = "starloom-tester";
    std::int64_t rateLimit = 5000;
    int quotaStatus = 403;      // reply once the quota is spent: 403 or 429
    // The token played: a classic one names its scopes on every reply (X-OAuth-Scopes; ""
    // = none) and reads public data without any; unset, a fine-grained one holding these
    // permissions, refused the way the service does on a call that needs another
    // ("starring" for the starred list, "contents" for a repository's data).
    std::optional<std::string> classicScopes;
    std::vector<std::string> permissions = {"metadata", "starring", "contents"};
  };

  struct ReleaseDef {
    std::string tag;
    std::string name;          // "" = the tag
    std::string body = "Release notes.";
    std::string publishedAt = "2024-01-01T00:00:00Z";  // "" = null (an unpublished draft)
    std::string createdAt = "2024-01-01T00:00:00Z";
    bool draft = false;
    bool prerelease = false;
    std::vector<std::pair<std::string, std::int64_t>> assets;  // file name, size
  };

  struct Fault {
    enum class Kind {
      Reply,     // status, headers and body as given
      Reset,     // the connection is closed before a byte of the reply is sent
      Truncate,  // Content-Length of the whole body, only its first `cut` bytes, then close
      Trickle,   // the body in `chunk`-byte pieces `gap` apart, pausing `stall` at `stallAt` bytes
    };
    // The request path (before "?") it answers; a trailing "*" makes it a prefix; "" = any.
    std::string path;
    // When not empty, only requests whose query contains it ("page=3&").
    std::string query;
    Kind kind = Kind::Reply;
    // Truncate and Trickle with an empty body send the route's own full reply (the entity
    // tag sent by the client is ignored).
    int status = 500;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // added (override rate headers)
    bool rateHeaders = true;   // send the x-ratelimit-* headers
    int times = 1;             // how many requests it answers; -1 = until cleared
    int after = 0;             // matching requests let through before it starts answering
    std::chrono::milliseconds delay{0};
    // Called before answering, outside the fake's lock; a test can hold the reply back until
    // something has happened elsewhere.
    std::function<void()> hold;
    std::size_t cut = 0;
    std::size_t chunk = 64;
    std::chrono::milliseconds gap{0};
    std::size_t stallAt = SIZE_MAX;
    std::chrono::milliseconds stall{0};  // cut short when the fake shuts down
  };
  static Fault fault(std::string path, int status, std::string body, int times = 1) {
    Fault f;
    f.path = std::move(path);
    f.status = status;
    f.body = std::move(body);
    f.times = times;
    return f;
  }
  static Fault fault(std::string path, Fault::Kind kind, int times = 1) {
    Fault f;
    f.path = std::move(path);
    f.kind = kind;
    f.status = 200;
    f.times = times;
    return f;
  }
  // The service's answer once the quota is spent: 403, the rate-limit message, remaining 0.
  static Fault quotaSpent(std::string path, int times = 1);
  // The body of that answer.
  static std::string rateLimitBody();
  // The service's answer to too much too fast: status 403 or 429 with the secondary-limit
  // message, retry-after when given; the quota headers show quota left.
  static Fault secondaryLimit(std::string path, int status = 403, std::optional<int> retryAfter = std::nullopt,
                              int times = 1);
  static std::string secondaryLimitBody();

  // The service's documented secondary limits, over sliding windows. A request that would pass
  // one is refused the way the service does (status, the secondary-limit message, retry-after
  // when asked for) and still counts. Server time is each request's time from arrival to reply.
  struct Limits {
    bool enforce = false;
    int concurrent = 100;
    int restPoints = 900;
    int graphqlPoints = 2000;
    std::chrono::milliseconds cpu{90000};
    std::chrono::milliseconds graphqlCpu{60000};
    std::chrono::milliseconds window{60000};
    int status = 403;         // of a refusal: 403 or 429
    bool retryAfter = true;   // send retry-after (seconds until the request would pass)
  };

  struct LoggedRequest {
    std::chrono::steady_clock::time_point arrived{};
    std::string method;
    std::string target;  // raw path and query
    std::string path;    // raw path
    std::string body;    // of a POST
    std::map<std::string, std::string> headers;  // names lower-cased
    int status = 0;  // 0 when the connection was closed without a reply
    std::string header(const std::string& lowerName) const {
      auto it = headers.find(lowerName);
      return it == headers.end() ? "" : it->second;
    }
  };

  FakeGitHub();
  explicit FakeGitHub(Options opts);
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  std::string baseURL() const;  // http://127.0.0.1:port, no trailing slash
  int port() const { return server_.port(); }

  // Payloads in the shape of the recorded replies.
  nlohmann::json makeRepo(std::string_view fullName) const;
  nlohmann::json makeRelease(std::string_view fullName, const ReleaseDef& def) const;
  nlohmann::json makeCommit(std::string_view fullName, std::string_view sha, std::string_view message,
                            std::string_view author, std::string_view date) const;

  // Starred repositories, in the order the list is served (newest star first).
  void starRepo(const nlohmann::json& repo);          // appended to the list
  nlohmann::json star(std::string_view fullName);     // makeRepo, appended; returns it
  void unstar(std::string_view fullName);
  // Each star is given a time one hour before the star listed before it (from 2024-06-01);
  // this sets another (RFC 3339), served in the star media type.
  void setStarredAt(std::string_view fullName, std::string at);
  // n repositories "owner{i}/repo{i}" (i from 0), each with releasesEach releases (tags v1.0.k,
  // newest first, a Windows zip and a Linux tarball each) and a README with one commit.
  // Every readmeOnlyEvery-th repository (when > 0) has no releases.
  void populate(int n, int releasesEach = 1, int readmeOnlyEvery = 0);

  // Per-repository content (the repository need not be starred to be served).
  void setReleases(std::string_view fullName, std::vector<nlohmann::json> releases);  // newest first
  void pushRelease(std::string_view fullName, nlohmann::json release);               // becomes newest
  void setReadme(std::string_view fullName, std::optional<std::string> text);
  void setReadmeCommits(std::string_view fullName, std::vector<nlohmann::json> commits);  // newest first
  void setEmptyRepository(std::string_view fullName, bool empty = true);  // commits -> 409

  void setLatency(std::chrono::milliseconds d) { latencyMs_ = d.count(); }
  // A GraphQL query takes base plus perRepository for each repository it asks about.
  void setGraphqlLatency(std::chrono::milliseconds base, std::chrono::milliseconds perRepository) {
    gqlLatencyMs_ = base.count();
    gqlPerRepoMs_ = perRepository.count();
  }
  // The GraphQL API's own hourly budget of points (5,000 by default). A query costs its
  // connections / 100, at least 1; once spent, queries are answered with a RATE_LIMITED error.
  void setGraphqlQuota(std::int64_t limit, std::int64_t remaining);
  std::int64_t graphqlUsed() const;
  // Release-list requests are held until n of them wait together (or 5 s pass), so a test
  // sees its workers' requests overlap however slowly a busy machine starts them. 0: off.
  void setGate(int n) { gate_ = n; }
  void setQuota(std::int64_t limit, std::int64_t remaining, std::int64_t resetUnix);
  void inject(Fault f);
  void clearFaults();

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(std::string_view pathPrefix) const;
  void clearLog();
  // Requests being answered now; a request is logged once it has been answered.
  int inFlight() const { return inFlight_.load(); }
  // The most requests answered at once since the start or the last reset.
  int maxInFlight() const { return maxInFlight_.load(); }
  void resetMaxInFlight() { maxInFlight_ = inFlight_.load(); }
  std::int64_t quotaUsed() const;  // quota-costing requests so far

  void setLimits(Limits l);
  // Requests refused for passing a limit (not injected faults).
  int refusedForLimits() const;
  // Requests that arrived while the client had been told to wait: after a refusal for pace
  // (retry-after, else a minute) or a spent quota (until its reset), counted from the refusal
  // plus `grace` (requests the client had sent before it heard the refusal).
  std::vector<LoggedRequest> requestsInsideWait() const;
  void setWaitGrace(std::chrono::milliseconds g) { waitGraceMs_ = g.count(); }
  std::int64_t remaining() const;

 private:
  struct RepoData {
    std::vector<nlohmann::json> releases;
    // Release-list bodies by (per_page, page), kept until the list changes: building them
    // under mu_ would serialise every concurrent client behind the JSON writer.
    std::map<std::pair<int, int>, std::string> releaseBodies;
    std::optional<std::string> readme;
    std::vector<nlohmann::json> commits;
    bool empty = false;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    bool rateHeaders = true;
    bool costs = true;
    bool graphql = false;  // carries the GraphQL quota
    int repositories = 0;  // a GraphQL query's repositories (its time depends on them)
    std::string etag;  // set (and sent) by taggedRoute for a 200
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  // Sends reply the way fault f says (Reset, Truncate or Trickle).
  void misbehave(httplib::Response& res, const Fault& f, Reply reply);
  // Sleeps for d, or less when the fake shuts down.
  void pause(std::chrono::milliseconds d);
  bool stoppingNow();
  // A 200 reply carries the ETag of its body.
  Reply taggedRoute(const httplib::Request& req, const std::string& path);
  Reply route(const httplib::Request& req, const std::string& path);  // under mu_
  Reply repoRoute(const httplib::Request& req, const std::string& fullName, const std::string& rest);
  Reply starredPage(const httplib::Request& req);
  // The refusal of a fine-grained token that lacks the permission the path needs.
  std::optional<Reply> permissionDenial(const std::string& path) const;
  Reply graphqlRoute(const httplib::Request& req);  // takes mu_ only for the data it reads
  // The GraphQL node of a repository, with its releases and the default branch's history.
  std::optional<nlohmann::json> repositoryNode(const std::string& owner, const std::string& name);  // under mu_
  RepoData& data(std::string_view fullName);  // under mu_

  // The refusal for pace a request arriving at `at` meets, when it passes a limit; records its
  // arrival either way, and whether it came inside a wait.
  std::optional<Reply> admit(const LoggedRequest& entry, int inFlight);
  // After a reply: a refusal starts a wait, and every reply's server time is recorded.
  void afterReply(const LoggedRequest& entry, const httplib::Response& res);

  struct Arrival {
    std::chrono::steady_clock::time_point at;
  };
  struct Served {
    std::chrono::steady_clock::time_point at;  // its end
    std::chrono::steady_clock::duration took;
  };
  mutable std::mutex limMu_;
  Limits limits_;                                  // guarded by limMu_
  std::deque<Arrival> restArrivals_, graphqlArrivals_;  // guarded by limMu_
  std::deque<Served> servedAll_, servedGraphql_;        // guarded by limMu_
  int refused_ = 0;                                // guarded by limMu_
  std::chrono::steady_clock::time_point waitFrom_{}, waitUntil_{};  // guarded by limMu_
  std::vector<LoggedRequest> insideWait_;          // guarded by limMu_
  std::atomic<long long> waitGraceMs_{250};

  Options opts_;
  LoopbackServer server_;
  std::atomic<long long> latencyMs_{0};
  std::atomic<long long> gqlLatencyMs_{0}, gqlPerRepoMs_{0};
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
  std::atomic<int> gate_{0};
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  int gateWaiting_ = 0;         // guarded by gateMu_
  std::uint64_t gateRound_ = 0;  // guarded by gateMu_; +1 each time a full group is let through
  void passGate(std::string_view path);

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;  // guarded by stopMu_

  mutable std::mutex mu_;
  struct Starred {
    std::string key;   // lower-cased full name
    std::string text;  // the repository's JSON, serialised once
    std::string starredAt;
  };
  Starred starredEntry(const std::string& fullName, const nlohmann::json& repo);  // under mu_
  int stars_ = 0;                                     // guarded by mu_; stars given so far
  std::vector<Starred> starred_;                      // guarded by mu_
  std::map<std::string, RepoData> repos_;             // guarded by mu_; key: lower-cased full name
  std::vector<Fault> faults_;                         // guarded by mu_
  std::vector<LoggedRequest> log_;                    // guarded by mu_
  std::int64_t limit_ = 0, remaining_ = 0, reset_ = 0;  // guarded by mu_
  std::int64_t used_ = 0;                             // guarded by mu_
  std::int64_t gqlLimit_ = 5000, gqlRemaining_ = 5000, gqlUsed_ = 0;  // guarded by mu_

  // Templates from the recorded replies; constant after construction.
  nlohmann::json repoTemplate_, releaseTemplate_, assetTemplate_, commitTemplate_, userTemplate_;
  nlohmann::json notFoundBody_, badCredentialsBody_;
};

}  // namespace starloom::testsupport
