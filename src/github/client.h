// The REST client of the hosting service: starred list, recent releases with entity tags,
// README commit and text, login and quota. Every reply's quota headers are recorded; failures
// become ErrNotFound, APIError or RateLimitError (see records.h) or wrap a transport error, so
// callers can still find Canceled or DeadlineExceeded underneath. A 403 that says the token
// lacks a permission or scope is PermissionError (grants.h).
//
// Every request waits for its turn at the pacer (pacer.h), which clients of the same account
// share. A refusal that asks to slow down holds every request of that pacer back for as long as
// the service said and then sends the refused request again; a spent quota fails the request
// with RateLimitError and every later one, without sending it, until the reset.
//
// Fill hc, token, BaseURL and pacer, then share the client (it is never changed afterwards
// except for the recorded quota, which has its own lock). Safe for any number of concurrent
// callers.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "github/batch.h"
#include "github/grants.h"
#include "github/pacer.h"
#include "github/records.h"
#include "net/http.h"

namespace starloom::github {

inline constexpr const char* DefaultAPIBase = "https://api.github.com";
inline constexpr const char* APIVersion = "2022-11-28";

inline constexpr int StarredPageSize = 100;
// The service sets no limit on stars; this bound only ends a listing that never ends. A list
// longer than it fails as a whole (ErrTooManyStars) rather than being cut in silence.
inline constexpr int StarredMaxPages = 2000;
extern const base::Error ErrTooManyStars;
// Requests of the starred list in flight at once once the first reply has named the last page.
inline constexpr std::size_t StarredPagesAtOnce = 8;

// The page number in the rel="last" link of a Link header; 0 when there is none.
int lastPageOf(std::string_view link);
inline constexpr std::size_t ReadmeLimit = 204800;  // bytes kept of a README

// The largest reply body taken per kind of request, counted after decompression; a longer
// reply fails that request only. A full starred page of 100 repositories is about 0.5 MB, a
// release list of five releases with many files about as much; the README is cut at
// ReadmeLimit instead.
struct ReplyCaps {
  std::size_t starred = 8u << 20;
  std::size_t releases = 8u << 20;
  std::size_t commits = 1u << 20;
  std::size_t user = 1u << 20;
  std::size_t rate = 1u << 20;
  std::size_t batch = 32u << 20;  // a hundred repositories with five releases of 100 files
};
inline constexpr ReplyCaps replyCaps{};

struct ReleasesPage {
  std::vector<Release> Releases;  // in the service's order, drafts included
  bool NotModified = false;
  std::string ETag;               // to send next time
};

// Whose token it is and what it may read.
struct TokenCheck {
  std::string login;
  TokenGrant grant;
};

struct ReadmeText {
  std::string Text;  // trimmed
  bool Truncated = false;
};

class Client {
 public:
  std::shared_ptr<net::HttpClient> hc;
  std::string token;                    // trimmed; "" sends anonymous requests
  std::string BaseURL = DefaultAPIBase;  // no trailing slash
  std::shared_ptr<Pacer> pacer = std::make_shared<Pacer>(documentedLimits(DefaultConcurrent));

  // Requests at once of a client that shares no pacer.
  static constexpr int DefaultConcurrent = 8;
  // Refusals of one request in a row after which it fails (with SecondaryLimitError).
  static constexpr int MaxRefusals = 8;

  Client() = default;
  // An empty base is the public service; a null pacer is one of the client's own.
  Client(std::shared_ptr<net::HttpClient> httpClient, std::string tok, std::string base,
         std::shared_ptr<Pacer> shared = nullptr)
      : hc(std::move(httpClient)), token(std::move(tok)), BaseURL(base.empty() ? DefaultAPIBase : std::move(base)) {
    if (shared) pacer = std::move(shared);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Pages of 100 until a short page, at most StarredMaxPages. progress gets the count gathered so far after
  // each page, in page order. On an error, *gathered (when given) holds the repositories of the
  // earlier pages.
  base::Result<std::vector<Repo>> ListStarred(const base::Ctx& ctx, const std::function<void(int)>& progress = {},
                                              std::vector<Repo>* gathered = nullptr);
  // count is clamped to 1..5; prevETag is sent as If-None-Match when not empty.
  base::Result<ReleasesPage> RecentReleases(const base::Ctx& ctx, std::string_view fullName, int count,
                                            std::string_view prevETag);
  // The release with tag, with its files and their digests; ErrNotFound when the repository
  // has no release with that tag (any more).
  base::Result<Release> ReleaseByTag(const base::Ctx& ctx, std::string_view fullName, std::string_view tag);
  // ErrNotFound when there is none (an empty repository's 409 included).
  base::Result<Commit> ReadmeCommit(const base::Ctx& ctx, std::string_view fullName);
  base::Result<ReadmeText> Readme(const base::Ctx& ctx, std::string_view fullName);
  base::Result<std::string> CurrentUser(const base::Ctx& ctx);
  // The login and the grant of the token, and that it may list the user's stars (one
  // repository of the list is asked for). A call refused for want of a permission or scope
  // fails with PermissionError (grants.h).
  base::Result<TokenCheck> CheckToken(const base::Ctx& ctx);
  // One batched query (batch.h) through the GraphQL API, one answer per ask, paced as GraphQL.
  // Its quota is GraphQL's own and is not recorded; when the answer says it is spent, the run
  // of requests stops until its reset as for REST.
  base::Result<std::vector<BatchRepo>> Batch(const base::Ctx& ctx, const std::vector<BatchAsk>& asks, int releases);
  // On success the reply's quota replaces the recorded one; on an error Rate() still holds the
  // last known quota.
  base::Result<RateInfo> FetchRate(const base::Ctx& ctx);
  // The last recorded quota, without a request.
  RateInfo Rate() const;

 private:
  std::vector<net::Header> headers(const char* accept) const;
  // One API call; any status other than 2xx/304 becomes an error, and so does a body longer
  // than cap. The reply is returned so
  // the caller can read its status, headers and body.
  // cap: the largest body taken (replyCaps).
  base::Result<net::Response> request(const base::Ctx& ctx, const std::string& url, std::size_t cap,
                                      std::vector<net::Header> extra = {});
  // Sends req when the pacer lets it, again after each secondary refusal; a spent quota is
  // RateLimitError. Any other reply is returned as it came, its quota headers recorded.
  // *transport is set when the failure is the transfer's own.
  base::Result<net::Response> send(const base::Ctx& ctx, const net::Request& req, Api api, bool* transport);
  void captureRate(const net::Response& resp);
  base::Error quotaError() const;
  // The quota is spent as err says: nothing goes out until its reset (a minute when unknown).
  void spent(const base::Error& err);

  mutable std::shared_mutex mu;
  RateInfo rate;  // guarded by mu
};

// Owner and name of "owner/name"; everything after the first "/" is the name.
base::Result<std::pair<std::string, std::string>> splitFullName(std::string_view fullName);

}  // namespace starloom::github
