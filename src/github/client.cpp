#include "github/client.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <future>
#include <optional>
#include <mutex>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/strings.h"
#include "base/url.h"
#include "github/decode.h"
#include "net/token.h"

namespace starloom::github {

namespace {

constexpr std::size_t kErrorBodyLimit = 512;
// The starred list's media type that adds when each star was given.
constexpr const char* kStarMediaType = "application/vnd.github.star+json";
const char tooManyTag = 0;

// The quota window of the service is one hour: a reset later than that (a clock far off, a
// mangled header) would put automatic checks off for as long.
constexpr auto kMaxResetAhead = std::chrono::hours(1);
// Counts beyond any quota the service hands out are not believed.
constexpr std::int64_t kMaxQuota = 100'000'000;

// A quota whose numbers make sense, its reset no later than an hour from now; false when
// the numbers do not (the quota then counts as not reported).
bool saneRate(RateInfo& r) {
  if (r.Limit < 0 || r.Limit > kMaxQuota || r.Remaining < 0 || r.Remaining > r.Limit || r.Used < 0 ||
      r.Used > r.Limit) {
    return false;
  }
  if (auto reset = base::parseRFC3339(r.Reset)) {
    auto latest = std::chrono::system_clock::now() + kMaxResetAhead;
    if (*reset > latest) r.Reset = base::formatRFC3339(latest);
  }
  return true;
}

bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  const char* first = s.data();
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The address of the link with the relation rel in a Link header; nullopt when none has it.
std::optional<std::string> linkTarget(std::string_view link, std::string_view rel) {
  for (const std::string& part : base::split(link, ',')) {
    auto params = base::split(part, ';');
    for (size_t i = 1; i < params.size(); ++i) {
      std::string p = base::trimmed(params[i]);
      if (p.size() < 4 || !base::equalFoldASCII(std::string_view(p).substr(0, 4), "rel=")) continue;
      std::string rels = p.substr(4);
      if (rels.size() >= 2 && rels.front() == '"' && rels.back() == '"') rels = rels.substr(1, rels.size() - 2);
      for (const std::string& r : base::split(rels, ' ')) {
        if (!base::equalFoldASCII(r, rel)) continue;
        std::string target = base::trimmed(params[0]);
        if (target.size() >= 2 && target.front() == '<' && target.back() == '>') return target.substr(1, target.size() - 2);
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

bool hasNextLink(std::string_view link) { return linkTarget(link, "next").has_value(); }

}  // namespace

int lastPageOf(std::string_view link) {
  auto target = linkTarget(link, "last");
  if (!target) return 0;
  std::string_view url = *target;
  auto q = url.find('?');
  if (q == std::string_view::npos) return 0;
  url.remove_prefix(q + 1);
  url = url.substr(0, url.find('#'));
  for (const std::string& pair : base::split(url, '&')) {
    if (!pair.starts_with("page=")) continue;
    std::int64_t n = 0;
    if (!parseInt(std::string_view(pair).substr(5), n) || n < 1 || n > 1 << 20) return 0;
    return static_cast<int>(n);
  }
  return 0;
}

namespace {

std::string repoPath(const std::string& base, const std::pair<std::string, std::string>& on) {
  return base + "/repos/" + base::escapePathSegment(on.first) + "/" + base::escapePathSegment(on.second);
}

// A page of the starred list; a 304 without a body is an empty page.
base::Result<std::vector<Repo>> starredPage(const net::Response& resp) {
  if (resp.status == 304) return std::vector<Repo>{};
  return decodeRepos(resp.body);
}

// The text the user sees; the transfer's own error stays underneath.
base::Error tooLargeError(std::size_t cap, base::Error cause) {
  base::Error e{fmt::format("GitHub 返回的内容过大（超过 {} MB），已放弃读取", cap >> 20)};
  e.cause = std::make_shared<const base::Error>(std::move(cause));
  return e;
}

}  // namespace

const base::Error ErrTooManyStars =
    base::makeSentinel(fmt::format("星标仓库超过 {} 个，无法全部列出", StarredPageSize * StarredMaxPages), &tooManyTag);

base::Result<std::pair<std::string, std::string>> splitFullName(std::string_view fullName) {
  auto slash = fullName.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == fullName.size()) {
    return base::fail("仓库名格式错误: " + base::quote(fullName));
  }
  return std::pair<std::string, std::string>(fullName.substr(0, slash), fullName.substr(slash + 1));
}

RateInfo Client::Rate() const {
  std::shared_lock lock(mu);
  return rate;
}

namespace {

// The quota the reply's headers report; nullopt when they report none that makes sense.
std::optional<RateInfo> rateOf(const net::Response& resp) {
  std::int64_t limit = 0, remaining = 0;
  if (!parseInt(resp.header("X-RateLimit-Limit"), limit) ||
      !parseInt(resp.header("X-RateLimit-Remaining"), remaining)) {
    return std::nullopt;
  }
  RateInfo r;
  r.Limit = limit;
  r.Remaining = remaining;
  if (limit < 0 || limit > kMaxQuota || remaining < 0 || remaining > limit) return std::nullopt;
  r.Used = limit - remaining;
  if (std::int64_t reset = 0; parseInt(resp.header("X-RateLimit-Reset"), reset)) r.Reset = unixToRFC3339(reset);
  if (!saneRate(r)) return std::nullopt;
  return r;
}

}  // namespace

void Client::captureRate(const net::Response& resp) {
  auto r = rateOf(resp);
  if (!r) return;
  std::unique_lock lock(mu);
  rate = *r;
}

void Client::spent(const base::Error& err) {
  // A reset unknown or already past (the clocks disagree) waits the documented minute.
  auto wait = std::chrono::seconds(60);
  if (const auto* q = base::as<RateLimitError>(err); q && q->Reset != base::SysTime{}) {
    auto left = std::chrono::ceil<std::chrono::seconds>(q->Reset - std::chrono::system_clock::now());
    if (left >= std::chrono::seconds(1)) wait = left;
  }
  pacer->exhausted(Pacer::TimePoint::clock::now() + wait, err);
}

base::Error Client::quotaError() const {
  RateInfo r = Rate();
  return makeRateLimitError(r.Limit, r.Remaining, parseTime(r.Reset));
}

std::vector<net::Header> Client::headers(const char* accept) const {
  std::vector<net::Header> h{
      {"Accept", accept},
      {"X-GitHub-Api-Version", APIVersion},
      {"User-Agent", build::UserAgent},
  };
  if (auto auth = net::bearer(token)) h.push_back(std::move(*auth));
  return h;
}

base::Result<net::Response> Client::request(const base::Ctx& ctx, const std::string& url, std::size_t cap,
                                             std::vector<net::Header> extra) {
  if (auto parts = base::parseURL(url); !parts) return base::fail(parts.error());
  net::Request req;
  req.url = url;
  req.headers = headers("application/vnd.github+json");
  for (auto& x : extra) {
    auto same = std::find_if(req.headers.begin(), req.headers.end(),
                             [&](const net::Header& h) { return base::equalFoldASCII(h.name, x.name); });
    if (same != req.headers.end()) same->value = std::move(x.value);
    else req.headers.push_back(std::move(x));
  }
  req.bodyLimit = cap;
  bool transport = false;
  auto resp = send(ctx, req, Api::REST, &transport);
  if (!resp) {
    if (!transport) return base::fail(resp.error());
    if (base::is(resp.error(), net::ErrBodyTooLarge)) return base::fail(tooLargeError(cap, std::move(resp.error())));
    return base::fail(base::wrap("网络请求失败", std::move(resp.error())));
  }

  const int status = resp->status;
  if (status == 304) {
    // Not modified since what? Without an entity tag sent, the reply says nothing.
    bool asked = std::any_of(req.headers.begin(), req.headers.end(),
                             [](const net::Header& h) { return base::equalFoldASCII(h.name, "If-None-Match"); });
    if (!asked) return base::fail(makeAPIError(status, "GitHub 返回了未请求的 304（未修改）"));
    return resp;
  }
  if (status >= 200 && status <= 299) return resp;
  if (status == 404) return base::fail(ErrNotFound);
  std::string message = errorMessage(resp->body, kErrorBodyLimit);
  if (auto refused = permissionRefusal(*resp, message)) return base::fail(makePermissionError(std::move(*refused)));
  return base::fail(makeAPIError(status, std::move(message)));
}

base::Result<net::Response> Client::send(const base::Ctx& ctx, const net::Request& req, Api api, bool* transport) {
  for (int refusals = 0;; ) {
    auto ticket = pacer->acquire(ctx, api);
    if (!ticket) return base::fail(ticket.error());
    auto resp = hc->Do(ctx, req);
    ticket->finish();
    if (!resp) {
      *transport = true;
      return base::fail(std::move(resp.error()));
    }
    // The GraphQL quota is a budget of its own; the one recorded and shown is REST's.
    if (api == Api::REST) captureRate(*resp);
    if (resp->status != 403 && resp->status != 429) return resp;

    std::optional<std::int64_t> remaining;
    if (std::int64_t v = 0; parseInt(resp->header("X-RateLimit-Remaining"), v)) remaining = v;
    else if (RateInfo known = Rate(); api == Api::REST && known.Limit > 0) remaining = known.Remaining;
    const Refusal r = classifyRefusal(resp->status, errorMessage(resp->body, kErrorBodyLimit), remaining,
                                      resp->header("Retry-After"));
    if (r.kind == Refusal::Kind::None) return resp;
    if (r.kind == Refusal::Kind::Primary) {
      base::Error err = quotaError();
      if (api == Api::GraphQL) {
        RateInfo q = rateOf(*resp).value_or(RateInfo{});
        err = makeRateLimitError(q.Limit, 0, parseTime(q.Reset));
      }
      spent(err);
      return base::fail(std::move(err));
    }
    if (++refusals >= MaxRefusals) return base::fail(makeSecondaryLimitError(r.wait));
    pacer->holdOff(r.wait);
  }
}

base::Result<std::vector<Repo>> Client::ListStarred(const base::Ctx& ctx, const std::function<void(int)>& progress,
                                                    std::vector<Repo>* gathered) {
  using Page = base::Result<std::vector<Repo>>;
  std::vector<Repo> all;
  base::Result<void> failed;
  // Adds a decoded page; false when the list ends here (an error or a short page).
  auto take = [&](Page repos) {
    if (!repos) {
      failed = base::fail(repos.error());
      return false;
    }
    std::size_t n = repos->size();
    all.insert(all.end(), std::make_move_iterator(repos->begin()), std::make_move_iterator(repos->end()));
    if (progress) progress(static_cast<int>(all.size()));
    return n >= static_cast<std::size_t>(StarredPageSize);
  };
  auto url = [&](int page) {
    return fmt::format("{}/user/starred?per_page={}&page={}&sort=created&direction=desc", BaseURL, StarredPageSize,
                       page);
  };

  auto ask = [&](const std::string& u) {
    return request(ctx, u, replyCaps.starred, {{"Accept", kStarMediaType}});
  };

  int page = 1;
  bool more = true;
  // When the first reply names the last page, the pages up to it are asked for several at a
  // time (one after the other, a long list waited 50 round trips) and taken in order.
  if (auto first = ask(url(1)); !first) {
    failed = base::fail(first.error());
    more = false;
  } else {
    int last = first->status == 304 ? 0 : std::min(lastPageOf(first->header("Link")), StarredMaxPages);
    more = take(starredPage(*first));
    ++page;
    std::deque<std::future<Page>> ahead;
    int next = page;
    while (more && page <= last) {
      for (; next <= last && ahead.size() < StarredPagesAtOnce; ++next) {
        ahead.push_back(std::async(std::launch::async, [&ask, u = url(next)]() -> Page {
          auto resp = ask(u);
          if (!resp) return base::fail(resp.error());
          return starredPage(*resp);
        }));
      }
      more = take(ahead.front().get());
      ahead.pop_front();
      ++page;
    }
    // Pages after a short or failed one are not used; ahead waits for them as it goes.
  }

  // Otherwise one page after the other. A full page (hundreds of KB) takes milliseconds to
  // decode; when the reply announces a next page, that page is fetched while this one decodes.
  std::future<Page> decoding;
  for (; more && page <= StarredMaxPages; ++page) {
    auto resp = ask(url(page));
    if (decoding.valid() && !take(decoding.get())) break;
    if (!resp) {
      failed = base::fail(resp.error());
      break;
    }
    if (page < StarredMaxPages && resp->status != 304 && hasNextLink(resp->header("Link"))) {
      decoding = std::async(std::launch::async, [r = std::move(*resp)] { return starredPage(r); });
      continue;
    }
    if (!take(starredPage(*resp))) break;
  }
  // Still full pages at the bound: the list goes on, and a cut list would drop records.
  if (failed && more && page > StarredMaxPages) failed = base::fail(ErrTooManyStars);
  if (!failed) {
    if (gathered) *gathered = std::move(all);
    return base::fail(failed.error());
  }
  return all;
}

base::Result<ReleasesPage> Client::RecentReleases(const base::Ctx& ctx, std::string_view fullName, int count,
                                                  std::string_view prevETag) {
  auto on = splitFullName(fullName);
  if (!on) return base::fail(on.error());
  int perPage = std::clamp(count, 1, 5);
  std::vector<net::Header> extra;
  if (!prevETag.empty()) extra.push_back({"If-None-Match", std::string(prevETag)});
  auto resp = request(ctx, fmt::format("{}/releases?per_page={}", repoPath(BaseURL, *on), perPage),
                      replyCaps.releases, std::move(extra));
  if (!resp) return base::fail(resp.error());

  ReleasesPage out;
  if (resp->status == 304) {
    out.NotModified = true;
    out.ETag = std::string(prevETag);
    return out;
  }
  auto rels = decodeReleases(resp->body);
  if (!rels) return base::fail(rels.error());
  out.Releases = std::move(*rels);
  out.ETag = resp->header("ETag");
  if (out.ETag.empty()) out.ETag = std::string(prevETag);
  return out;
}

base::Result<Release> Client::ReleaseByTag(const base::Ctx& ctx, std::string_view fullName, std::string_view tag) {
  auto on = splitFullName(fullName);
  if (!on) return base::fail(on.error());
  if (tag.empty()) return base::fail(ErrNotFound);
  auto resp = request(ctx, repoPath(BaseURL, *on) + "/releases/tags/" + base::escapePathSegment(tag), replyCaps.releases);
  if (!resp) return base::fail(resp.error());
  return decodeRelease(resp->body);
}

base::Result<Commit> Client::ReadmeCommit(const base::Ctx& ctx, std::string_view fullName) {
  auto on = splitFullName(fullName);
  if (!on) return base::fail(on.error());
  auto resp = request(ctx, repoPath(BaseURL, *on) + "/commits?path=README.md&per_page=1", replyCaps.commits);
  if (!resp) {
    // An empty repository answers the commit query with 409.
    if (const APIError* api = base::as<APIError>(resp.error()); api && api->Status == 409) {
      return base::fail(ErrNotFound);
    }
    return base::fail(resp.error());
  }
  if (resp->status == 304) return base::fail(ErrNotFound);
  return decodeReadmeCommit(resp->body);
}

base::Result<ReadmeText> Client::Readme(const base::Ctx& ctx, std::string_view fullName) {
  auto on = splitFullName(fullName);
  if (!on) return base::fail(on.error());
  net::Request req;
  req.url = repoPath(BaseURL, *on) + "/readme";
  req.headers = headers("application/vnd.github.raw");
  req.maxBody = ReadmeLimit + 1;
  bool gotHeaders = false;
  req.onHeaders = [&](const net::Response&) {
    gotHeaders = true;
    return true;
  };
  bool transport = false;
  auto resp = send(ctx, req, Api::REST, &transport);
  if (!resp) {
    if (!transport) return base::fail(resp.error());
    // Once the headers are in, a failure is a failed read of the body.
    return base::fail(base::wrap(gotHeaders ? "读取 README 失败" : "请求 README 失败", std::move(resp.error())));
  }

  const int status = resp->status;
  if (status >= 200 && status <= 299) {
    ReadmeText out;
    std::string_view text = resp->body;
    if (text.size() > ReadmeLimit) {
      text = base::cutUTF8(text, ReadmeLimit);
      out.Truncated = true;
    }
    out.Text = base::trimmed(text);
    return out;
  }
  if (status == 404) return base::fail(ErrNotFound);
  return base::fail(makeAPIError(status, errorMessage(resp->body, ReadmeLimit + 1)));
}

base::Result<std::string> Client::CurrentUser(const base::Ctx& ctx) {
  auto resp = request(ctx, BaseURL + "/user", replyCaps.user);
  if (!resp) return base::fail(resp.error());
  if (resp->status == 304) return std::string();
  return decodeLogin(resp->body);
}

base::Result<TokenCheck> Client::CheckToken(const base::Ctx& ctx) {
  auto resp = request(ctx, BaseURL + "/user", replyCaps.user);
  if (!resp) return base::fail(resp.error());
  auto login = decodeLogin(resp->body);
  if (!login) return base::fail(login.error());
  TokenCheck out{*login, grantOf(*resp)};
  auto stars = request(ctx, BaseURL + "/user/starred?per_page=1", replyCaps.starred,
                       {{"Accept", kStarMediaType}});
  if (!stars) return base::fail(stars.error());
  return out;
}

base::Result<std::vector<BatchRepo>> Client::Batch(const base::Ctx& ctx, const std::vector<BatchAsk>& asks,
                                                   int releases) {
  BatchQuery q = batchQuery(asks, releases);
  if (q.text.empty()) return std::vector<BatchRepo>(asks.size());
  net::Request req;
  req.method = "POST";
  req.url = graphqlURL(BaseURL);
  req.headers = headers("application/vnd.github+json");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = nlohmann::json{{"query", q.text}, {"variables", q.variables}}.dump();
  req.bodyLimit = replyCaps.batch;
  bool transport = false;
  auto resp = send(ctx, req, Api::GraphQL, &transport);
  if (!resp) {
    if (!transport) return base::fail(resp.error());
    if (base::is(resp.error(), net::ErrBodyTooLarge)) {
      return base::fail(tooLargeError(replyCaps.batch, std::move(resp.error())));
    }
    return base::fail(base::wrap("网络请求失败", std::move(resp.error())));
  }
  if (resp->status < 200 || resp->status > 299) {
    return base::fail(makeAPIError(resp->status, errorMessage(resp->body, kErrorBodyLimit)));
  }
  auto answer = decodeBatch(resp->body, asks, rateOf(*resp).value_or(RateInfo{}));
  if (!answer && base::as<RateLimitError>(answer.error())) spent(answer.error());
  return answer;
}

base::Result<RateInfo> Client::FetchRate(const base::Ctx& ctx) {
  auto resp = request(ctx, BaseURL + "/rate_limit", replyCaps.rate);
  if (!resp) return base::fail(resp.error());
  if (resp->status == 304) return Rate();
  auto r = decodeRate(resp->body);
  if (!r) return base::fail(r.error());
  if (!saneRate(*r)) *r = RateInfo{};
  {
    std::unique_lock lock(mu);
    rate = *r;
  }
  return r;
}

}  // namespace starloom::github
