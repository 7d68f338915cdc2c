#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "github/client.h"
#include "github/decode.h"
#include "github/pacer.h"
#include "support/fake_github.h"

namespace starloom::github {
namespace {

using base::Context;
using namespace std::chrono_literals;
using testsupport::FakeGitHub;
using nlohmann::json;

std::shared_ptr<net::HttpClient> httpClient(std::chrono::milliseconds timeout = 10s) {
  net::ClientOptions o;
  o.proxyMode = "none";
  o.timeout = timeout;
  return std::make_shared<net::HttpClient>(o);
}

std::unique_ptr<Client> clientFor(const FakeGitHub& gh, std::string token = "tok",
                                  std::chrono::milliseconds timeout = 10s) {
  return std::make_unique<Client>(httpClient(timeout), std::move(token), gh.baseURL());
}

base::Ctx bg() { return Context::background(); }

FakeGitHub::Fault fault(std::string prefix, int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {}, bool rateHeaders = true) {
  FakeGitHub::Fault f = FakeGitHub::fault(std::move(prefix), status, std::move(body));
  f.headers = std::move(headers);
  f.rateHeaders = rateHeaders;
  return f;
}

FakeGitHub::ReleaseDef def(std::string tag, bool draft = false, bool prerelease = false) {
  FakeGitHub::ReleaseDef s;
  s.tag = std::move(tag);
  s.draft = draft;
  s.prerelease = prerelease;
  s.assets = {{"tool-windows-amd64.zip", 10}};
  return s;
}

TEST(GitHubClient, SendsTheAddressesAndHeadersOfEveryOperation) {
  FakeGitHub gh;
  const std::string odd = "we ird/na/me";  // owner and name travel as single path segments
  gh.star(odd);
  gh.setReadme(odd, "hello");
  gh.setReadmeCommits(odd, {gh.makeCommit(odd, "abc", "m", "a", "2024-01-01T00:00:00Z")});

  struct Case {
    std::string name;
    std::function<bool(Client&)> call;
    std::string target, accept;
  };
  Case cases[] = {
      {"ListStarred", [](Client& c) { return c.ListStarred(bg()).has_value(); },
       "/user/starred?per_page=100&page=1&sort=created&direction=desc", "application/vnd.github.star+json"},
      {"RecentReleases", [&](Client& c) { return c.RecentReleases(bg(), odd, 3, "").has_value(); },
       "/repos/we%20ird/na%2Fme/releases?per_page=3", "application/vnd.github+json"},
      {"ReadmeCommit", [&](Client& c) { return c.ReadmeCommit(bg(), odd).has_value(); },
       "/repos/we%20ird/na%2Fme/commits?path=README.md&per_page=1", "application/vnd.github+json"},
      {"Readme", [&](Client& c) { return c.Readme(bg(), odd).has_value(); }, "/repos/we%20ird/na%2Fme/readme",
       "application/vnd.github.raw"},
      {"CurrentUser", [](Client& c) { return c.CurrentUser(bg()).has_value(); }, "/user",
       "application/vnd.github+json"},
      {"FetchRate", [](Client& c) { return c.FetchRate(bg()).has_value(); }, "/rate_limit",
       "application/vnd.github+json"},
  };
  for (const std::string token : {"tok123", ""}) {
    auto client = clientFor(gh, token);
    for (auto& tc : cases) {
      SCOPED_TRACE(tc.name + (token.empty() ? " anonymous" : " with token"));
      gh.clearLog();
      EXPECT_TRUE(tc.call(*client));
      auto log = gh.requests();
      ASSERT_EQ(log.size(), 1u);
      auto& r = log[0];
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.target, tc.target);
      EXPECT_EQ(r.header("accept"), tc.accept);
      EXPECT_EQ(r.header("x-github-api-version"), "2022-11-28");
      EXPECT_EQ(r.header("user-agent"), "Starloom/1.2");
      if (token.empty()) {
        EXPECT_EQ(r.headers.count("authorization"), 0u);
      } else {
        EXPECT_EQ(r.header("authorization"), "Bearer tok123");
      }
    }
  }
}

TEST(GitHubClient, DecodesRecordedReplies) {
  FakeGitHub gh;
  for (auto& repo : testsupport::fixtureBody("user-starred.json")) gh.starRepo(repo);
  gh.inject(fault("/repos/github/hub/releases", 200, testsupport::fixtureBody("repo-releases.json").dump()));
  gh.inject(fault("/repos/stapler/stapler/commits", 200, testsupport::fixtureBody("repo-commits-path.json").dump()));
  gh.inject(fault("/rate_limit", 200, testsupport::fixtureBody("rate-limit-2020.json").dump()));
  gh.inject(fault("/user", 200, testsupport::fixtureBody("user.json").dump()));
  auto c = clientFor(gh);

  auto repos = c->ListStarred(bg());
  ASSERT_TRUE(repos) << repos.error().text;
  ASSERT_EQ(repos->size(), 30u);
  const Repo& first = (*repos)[0];
  EXPECT_EQ(first.FullName, "bkeepers/github-notifications");
  EXPECT_EQ(first.Name, "github-notifications");
  EXPECT_EQ(first.Owner.Login, "bkeepers");
  EXPECT_EQ(first.Description, "A client for reading GitHub web notifications");
  EXPECT_EQ(first.HTMLURL, "https://github.com/bkeepers/github-notifications");
  EXPECT_EQ(first.StargazersCount, 137);
  EXPECT_EQ(first.Language, "CoffeeScript");
  EXPECT_FALSE(first.Fork);
  auto nullLanguage = std::find_if(repos->begin(), repos->end(),
                                   [](const Repo& r) { return r.FullName == "vhf/free-programming-books"; });
  ASSERT_NE(nullLanguage, repos->end());
  EXPECT_EQ(nullLanguage->Language, "") << "null keeps the zero value";

  auto rels = c->RecentReleases(bg(), "github/hub", 3, "");
  ASSERT_TRUE(rels) << rels.error().text;
  ASSERT_EQ(rels->Releases.size(), 10u) << "the reply is taken as it comes";
  const Release& r = rels->Releases[0];
  EXPECT_EQ(r.TagName, "v2.12.8");
  EXPECT_EQ(r.Name, "hub 2.12.8");
  EXPECT_EQ(r.HTMLURL, "https://github.com/github/hub/releases/tag/v2.12.8");
  EXPECT_TRUE(r.Body.starts_with("* `hub compare`"));
  EXPECT_EQ(base::formatRFC3339(r.PublishedAt), "2019-10-03T00:57:23Z");
  EXPECT_EQ(base::formatRFC3339(r.CreatedAt), "2019-10-03T00:46:29Z");
  EXPECT_FALSE(r.Prerelease);
  EXPECT_FALSE(r.Draft);
  ASSERT_EQ(r.Assets.size(), 9u);
  EXPECT_EQ(r.Assets[0].Name, "hub-darwin-amd64-2.12.8.tgz");
  EXPECT_EQ(r.Assets[0].Size, 4856222);
  EXPECT_EQ(r.Assets[0].URL, "https://github.com/github/hub/releases/download/v2.12.8/hub-darwin-amd64-2.12.8.tgz");
  EXPECT_EQ(r.Assets[0].ContentType, "application/octet-stream");

  gh.setReleases("stapler/stapler", {});
  auto commit = c->ReadmeCommit(bg(), "stapler/stapler");
  ASSERT_TRUE(commit) << commit.error().text;
  EXPECT_EQ(commit->SHA, "c8c28eb749937ab239d7b7f94c2254340103f67e");
  EXPECT_EQ(commit->Message, "[maven-release-plugin] prepare for next development iteration");
  EXPECT_EQ(commit->Author, "Jesse Glick");
  EXPECT_EQ(base::formatRFC3339(commit->Date), "2020-02-10T20:17:31Z");
  EXPECT_EQ(commit->HTMLURL, "https://github.com/stapler/stapler/commit/c8c28eb749937ab239d7b7f94c2254340103f67e");

  auto rate = c->FetchRate(bg());
  ASSERT_TRUE(rate) << rate.error().text;
  EXPECT_EQ(*rate, (RateInfo{5000, 4994, 0, "2020-03-31T16:24:01Z"})) << "the old reply has no used count";
  EXPECT_EQ(c->Rate(), *rate) << "the body's quota replaces what the headers said";

  auto login = c->CurrentUser(bg());
  ASSERT_TRUE(login) << login.error().text;
  EXPECT_EQ(*login, "Anonycoders");
}

TEST(GitHubClient, StarredListCarriesStarTimes) {
  {
    SCOPED_TRACE("recorded star media type reply");
    FakeGitHub gh;
    gh.inject(fault("/user/starred", 200, testsupport::fixtureBody("users-starred-star-json.json").dump()));
    auto repos = clientFor(gh)->ListStarred(bg());
    ASSERT_TRUE(repos) << repos.error().text;
    ASSERT_EQ(repos->size(), 30u);
    EXPECT_EQ((*repos)[0].FullName, "sigmavirus24/github3.py");
    EXPECT_EQ((*repos)[0].Owner.Login, "sigmavirus24");
    EXPECT_EQ((*repos)[0].StarredAt, "2018-01-04T22:57:12Z");
    for (const Repo& r : *repos) EXPECT_FALSE(r.StarredAt.empty()) << r.FullName;
  }
  {
    SCOPED_TRACE("the fake's times, one spelling; a plain list and a bad time give none");
    struct Case {
      const char* name;
      std::string body;
      std::vector<std::string> times;
    };
    std::vector<Case> cases = {
        {"offset and fraction", R"([{"starred_at":"2024-05-01T12:00:00.250+02:00","repo":{"full_name":"a/b"}}])",
         {"2024-05-01T10:00:00Z"}},
        {"plain repositories", R"([{"full_name":"a/b"},{"full_name":"c/d"}])", {"", ""}},
        {"unreadable and null times", R"([{"starred_at":"yesterday","repo":{"full_name":"a/b"}},{"starred_at":null,"repo":{"full_name":"c/d"}}])",
         {"", ""}},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto repos = decodeRepos(c.body);
      ASSERT_TRUE(repos) << repos.error().text;
      std::vector<std::string> got;
      for (const Repo& r : *repos) got.push_back(r.StarredAt);
      EXPECT_EQ(got, c.times);
      EXPECT_FALSE(repos->front().FullName.empty());
    }
    FakeGitHub gh;
    gh.populate(3);
    gh.setStarredAt("owner1/repo1", "2020-02-02T02:02:02Z");
    auto repos = clientFor(gh)->ListStarred(bg());
    ASSERT_TRUE(repos) << repos.error().text;
    ASSERT_EQ(repos->size(), 3u);
    EXPECT_EQ((*repos)[0].StarredAt, "2024-06-01T00:00:00Z");
    EXPECT_EQ((*repos)[1].StarredAt, "2020-02-02T02:02:02Z");
    EXPECT_EQ((*repos)[2].StarredAt, "2024-05-31T22:00:00Z");
  }
}

TEST(GitHubClient, ListsStarredPageByPage) {
  struct Case {
    int stars;
    std::vector<int> callbacks;
  };
  Case cases[] = {
      {0, {0}},
      {99, {99}},
      {100, {100, 100}},
      {250, {100, 200, 250}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.stars);
    FakeGitHub gh;
    gh.populate(tc.stars);
    auto c = clientFor(gh);
    std::vector<int> seen;
    auto repos = c->ListStarred(bg(), [&](int n) { seen.push_back(n); });
    ASSERT_TRUE(repos) << repos.error().text;
    EXPECT_EQ(static_cast<int>(repos->size()), tc.stars);
    EXPECT_EQ(seen, tc.callbacks);
    // Page 1 first; the pages it names as coming are asked for together, in any order.
    auto log = gh.requests();
    ASSERT_EQ(log.size(), tc.callbacks.size());
    std::set<std::string> targets;
    for (auto& r : log) targets.insert(r.target);
    EXPECT_EQ(log[0].target, "/user/starred?per_page=100&page=1&sort=created&direction=desc");
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_TRUE(targets.count("/user/starred?per_page=100&page=" + std::to_string(i + 1) + "&sort=created&direction=desc"));
    }
    if (tc.stars > 0) {
      EXPECT_EQ(repos->back().FullName, "owner" + std::to_string(tc.stars - 1) + "/repo" + std::to_string(tc.stars - 1));
    }
  }
}

TEST(GitHubClient, StarredListHasNoCutAtFiveThousand) {
  FakeGitHub gh;
  gh.populate(5050);
  auto c = clientFor(gh);
  auto repos = c->ListStarred(bg());
  ASSERT_TRUE(repos) << repos.error().text;
  ASSERT_EQ(repos->size(), 5050u);
  EXPECT_EQ(gh.requests().size(), 51u);
  std::set<std::string> names;
  for (const auto& r : *repos) names.insert(r.FullName);
  EXPECT_EQ(names.size(), 5050u) << "every starred repository once";
}

TEST(GitHubClient, StarredListErrorKeepsEarlierPages) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  Case cases[] = {
      {"status", 502, "bad gateway", "GitHub 返回状态 502: bad gateway"},
      {"body", 200, "[{\"full_name\": 1}]", "解析响应失败: "},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGitHub gh;
    gh.populate(350);
    auto f = fault("/user/starred", tc.status, tc.body);
    f.query = "page=3&";
    gh.inject(f);
    auto c = clientFor(gh);
    std::vector<Repo> gathered;
    std::vector<int> seen;
    auto repos = c->ListStarred(bg(), [&](int n) { seen.push_back(n); }, &gathered);
    ASSERT_FALSE(repos);
    EXPECT_TRUE(repos.error().text.starts_with(tc.error)) << repos.error().text;
    EXPECT_EQ(gathered.size(), 200u);
    EXPECT_EQ(seen, (std::vector<int>{100, 200}));
    EXPECT_EQ(gh.requests().size(), 4u) << "the fourth page was on its way with the others";
  }
}

// Pages asked for together are taken in page order, whichever arrives first.
TEST(GitHubClient, StarredPagesArrivingOutOfOrderKeepTheirOrder) {
  FakeGitHub gh;
  gh.populate(350);
  auto slow = fault("/user/starred", 200, "");
  slow.kind = FakeGitHub::Fault::Kind::Trickle;  // the route's own reply, slowly
  slow.query = "page=2&";
  slow.chunk = 64 * 1024;
  slow.gap = 100ms;
  gh.inject(slow);
  auto c = clientFor(gh);
  std::vector<int> seen;
  auto repos = c->ListStarred(bg(), [&](int n) { seen.push_back(n); });
  ASSERT_TRUE(repos) << repos.error().text;
  EXPECT_EQ(seen, (std::vector<int>{100, 200, 300, 350}));
  ASSERT_EQ(repos->size(), 350u);
  for (size_t i = 0; i < repos->size(); ++i) {
    ASSERT_EQ((*repos)[i].FullName, "owner" + std::to_string(i) + "/repo" + std::to_string(i));
  }
}

TEST(GitHubClient, LastPageOfALinkHeader) {
  struct Case {
    const char* link;
    int last;
  };
  const Case cases[] = {
      {R"(<https://api.github.com/user/starred?page=2>; rel="next", <https://api.github.com/user/starred?page=4>; rel="last")", 4},
      {R"(<https://h/user/starred?per_page=100&page=50&sort=created&direction=desc>; rel="last")", 50},
      {R"(<https://h/x?page=7>; REL="prev last")", 7},
      {R"(<https://h/x?page=2>; rel="next")", 0},
      {R"(<https://h/x?page=0>; rel="last")", 0},
      {R"(<https://h/x?page=3x>; rel="last")", 0},
      {R"(<https://h/x?per_page=100>; rel="last")", 0},
      {R"(https://h/x?page=3; rel="last")", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(lastPageOf(c.link), c.last);
  }
}

TEST(GitHubClient, RecentReleasesUseEntityTags) {
  FakeGitHub gh;
  const std::string repo = "acme/tool";
  gh.star(repo);
  gh.setReleases(repo, {gh.makeRelease(repo, def("v3", true)), gh.makeRelease(repo, def("v2", false, true)),
                        gh.makeRelease(repo, def("v1"))});
  auto c = clientFor(gh);

  auto first = c->RecentReleases(bg(), repo, 3, "");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(first->NotModified);
  ASSERT_EQ(first->Releases.size(), 3u);
  EXPECT_TRUE(first->Releases[0].Draft) << "drafts come back as they are";
  EXPECT_TRUE(first->Releases[1].Prerelease);
  EXPECT_FALSE(first->ETag.empty());
  EXPECT_EQ(gh.requests()[0].header("if-none-match"), "");
  std::int64_t costBefore = gh.quotaUsed();

  auto again = c->RecentReleases(bg(), repo, 3, first->ETag);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->NotModified);
  EXPECT_TRUE(again->Releases.empty());
  EXPECT_EQ(again->ETag, first->ETag);
  EXPECT_EQ(gh.requests().back().header("if-none-match"), first->ETag);
  EXPECT_EQ(gh.requests().back().status, 304);
  EXPECT_EQ(gh.quotaUsed(), costBefore) << "a 304 costs no quota";

  gh.pushRelease(repo, gh.makeRelease(repo, def("v4")));
  auto changed = c->RecentReleases(bg(), repo, 3, first->ETag);
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_FALSE(changed->NotModified);
  EXPECT_EQ(changed->Releases[0].TagName, "v4");
  EXPECT_NE(changed->ETag, first->ETag);

  // A reply without an ETag keeps the one sent; a null list is empty.
  gh.inject(fault("/repos/acme/tool/releases", 200, "null"));
  auto noTag = c->RecentReleases(bg(), repo, 3, "W/\"old\"");
  ASSERT_TRUE(noTag) << noTag.error().text;
  EXPECT_TRUE(noTag->Releases.empty());
  EXPECT_EQ(noTag->ETag, "W/\"old\"");
}

TEST(GitHubClient, NotModifiedThatNobodyAskedForIsAnError) {
  FakeGitHub gh;
  gh.star("acme/tool");
  auto c = clientFor(gh);
  struct Case {
    const char* name;
    std::string prefix;
    std::function<bool()> call;  // true when the call succeeded
  } cases[] = {
      {"starred list", "/user/starred", [&] { return c->ListStarred(bg()).has_value(); }},
      {"releases without an entity tag", "/repos/acme/tool/releases",
       [&] { return c->RecentReleases(bg(), "acme/tool", 3, "").has_value(); }},
      {"README commit", "/repos/acme/tool/commits", [&] { return c->ReadmeCommit(bg(), "acme/tool").has_value(); }},
      {"login", "/user", [&] { return c->CurrentUser(bg()).has_value(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    gh.inject(fault(tc.prefix, 304, ""));
    EXPECT_FALSE(tc.call());
  }
  // Asked for with an entity tag, it is the answer it should be.
  gh.inject(fault("/repos/acme/tool/releases", 304, ""));
  auto asked = c->RecentReleases(bg(), "acme/tool", 3, "W/\"x\"");
  ASSERT_TRUE(asked) << asked.error().text;
  EXPECT_TRUE(asked->NotModified);
}

TEST(GitHubClient, RecentReleasesClampTheCount) {
  FakeGitHub gh;
  gh.star("a/b");
  auto c = clientFor(gh);
  struct Case {
    int count, want;
  };
  for (auto tc : {Case{0, 1}, Case{-3, 1}, Case{1, 1}, Case{5, 5}, Case{12, 5}}) {
    SCOPED_TRACE(tc.count);
    gh.clearLog();
    ASSERT_TRUE(c->RecentReleases(bg(), "a/b", tc.count, ""));
    EXPECT_EQ(gh.requests()[0].target, "/repos/a/b/releases?per_page=" + std::to_string(tc.want));
  }
}

std::string hhmm(std::int64_t unix) {
  return base::formatLocal(base::SysTime(std::chrono::seconds(unix)), "%H:%M");
}

TEST(GitHubClient, TurnsStatusesIntoErrors) {
  const std::int64_t reset = 1767225600;  // 2026-01-01T00:00:00Z
  const std::string resetStr = std::to_string(reset);
  using H = std::vector<std::pair<std::string, std::string>>;
  enum Kind { kRate, kAPI, kNotFound, kSlow };
  struct Case {
    std::string name;
    FakeGitHub::Fault f;
    Kind kind;
    std::string text;
    int status = 0;
  };
  Case cases[] = {
      {"403 with nothing left, any body", fault("/user", 403, "Forbidden", {{"x-ratelimit-remaining", "0"}}), kRate,
       "GitHub API 配额已耗尽（0/5000），将于 " + hhmm(reset) + " 重置"},
      {"403 about the rate limit without quota headers", fault("/user", 403, "  API Rate Limit exceeded for user  ", {}, false),
       kRate, "GitHub API 配额已耗尽（0/0）"},
      // Quota left: the service asks to slow down. The caller's deadline comes before the
      // minute (or retry-after) is over, so the request fails at once instead of waiting.
      {"403 about the rate limit with quota left", fault("/user", 403, "  API Rate Limit exceeded for user  "), kSlow,
       "GitHub 要求放慢请求，请 60 秒后再试"},
      {"403 about a secondary rate limit", fault("/user", 403, testsupport::FakeGitHub::secondaryLimitBody()), kSlow,
       "GitHub 要求放慢请求，请 60 秒后再试"},
      {"403 with retry-after", fault("/user", 403, "{}", H{{"retry-after", "30"}}), kSlow,
       "GitHub 要求放慢请求，请 30 秒后再试"},
      {"403 for another reason", fault("/user", 403, R"({"message":"Resource not accessible"})"), kAPI,
       R"(GitHub 返回状态 403: {"message":"Resource not accessible"})", 403},
      {"429 with quota left", fault("/user", 429, "slow down"), kSlow, "GitHub 要求放慢请求，请 60 秒后再试"},
      {"429 with retry-after", fault("/user", 429, "", H{{"retry-after", "120"}}), kSlow,
       "GitHub 要求放慢请求，请 120 秒后再试"},
      {"quota without a reset time", fault("/user", 429, "", H{{"x-ratelimit-limit", "5000"}, {"x-ratelimit-remaining", "0"}}, false),
       kRate, "GitHub API 配额已耗尽（0/5000）"},
      {"401 with the recorded body", fault("/user", 401, testsupport::fixtureBody("error-401.json").dump()), kAPI,
       R"(GitHub 返回状态 401: {"documentation_url":"https://docs.github.com/rest","message":"Bad credentials"})", 401},
      {"500 without a body", fault("/user", 500, ""), kAPI, "GitHub 返回状态 500", 500},
      {"long body is cut to its start", fault("/user", 502, std::string(600, 'x')), kAPI,
       "GitHub 返回状态 502: " + std::string(512, 'x'), 502},
      {"404", fault("/user", 404, "{}"), kNotFound, "资源不存在"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGitHub gh;
    gh.setQuota(5000, 5000, reset);
    gh.inject(tc.f);
    auto c = clientFor(gh);
    auto r = c->CurrentUser(Context::withTimeout(bg(), 10s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, tc.text);
    switch (tc.kind) {
      case kRate: {
        const RateLimitError* rl = base::as<RateLimitError>(r.error());
        ASSERT_NE(rl, nullptr);
        EXPECT_EQ(rl->Limit, tc.text.find("/5000）") != std::string::npos ? 5000 : 0);
        EXPECT_EQ(rl->Error(), tc.text);
        break;
      }
      case kAPI: {
        const APIError* api = base::as<APIError>(r.error());
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->Status, tc.status);
        EXPECT_EQ(base::as<RateLimitError>(r.error()), nullptr);
        break;
      }
      case kNotFound:
        EXPECT_TRUE(base::is(r.error(), ErrNotFound));
        break;
      case kSlow:
        EXPECT_NE(base::as<SecondaryLimitError>(r.error()), nullptr);
        EXPECT_EQ(base::as<RateLimitError>(r.error()), nullptr);
        EXPECT_EQ(gh.requests("/user").size(), 1u);
        break;
    }
  }
}

TEST(GitHubClient, SpentQuotaOfTheServiceIsARateLimitError) {
  FakeGitHub gh;
  gh.star("a/b");
  gh.setQuota(5000, 1, 1767225600);
  auto c = clientFor(gh);
  ASSERT_TRUE(c->RecentReleases(bg(), "a/b", 1, ""));
  EXPECT_EQ(c->Rate().Remaining, 0);
  auto r = c->RecentReleases(bg(), "a/b", 1, "");
  ASSERT_FALSE(r);
  const RateLimitError* rl = base::as<RateLimitError>(r.error());
  ASSERT_NE(rl, nullptr);
  EXPECT_EQ(rl->Remaining, 0);
  EXPECT_EQ(base::formatRFC3339(rl->Reset), "2026-01-01T00:00:00Z");
}

TEST(GitHubClient, NothingIsSentWhileTheQuotaIsSpent) {
  FakeGitHub gh;
  gh.star("a/b");
  // The reset a minute ahead: every call fails at once with the quota text until then.
  gh.setQuota(5000, 0, std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() + 60s).count());
  auto c = clientFor(gh);
  auto first = c->RecentReleases(bg(), "a/b", 1, "");
  ASSERT_FALSE(first);
  ASSERT_NE(base::as<RateLimitError>(first.error()), nullptr);
  gh.clearLog();
  for (auto call : {+[](Client& c) { return c.CurrentUser(bg()).error(); },
                    +[](Client& c) { return c.Readme(bg(), "a/b").error(); },
                    +[](Client& c) { return c.ListStarred(bg()).error(); }}) {
    base::Error e = call(*c);
    EXPECT_EQ(e.text, first.error().text);
    EXPECT_NE(base::as<RateLimitError>(e), nullptr);
  }
  EXPECT_TRUE(gh.requests().empty());
}

TEST(GitHubClient, SlowDownRefusalsWaitAsToldAndSendTheRequestAgain) {
  struct Case {
    std::string name;
    FakeGitHub::Fault refusal;
  };
  Case cases[] = {
      {"403 with the secondary-limit message and retry-after", FakeGitHub::secondaryLimit("/user", 403, 1)},
      {"429 with retry-after", FakeGitHub::secondaryLimit("/user", 429, 1)},
      {"retry-after 0 asks again at once", FakeGitHub::secondaryLimit("/user", 429, 0)},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGitHub gh;
    gh.inject(tc.refusal);
    auto c = clientFor(gh);
    std::vector<std::chrono::seconds> told;
    c->pacer->onHold([&](std::chrono::seconds w) { told.push_back(w); });
    auto login = c->CurrentUser(bg());
    ASSERT_TRUE(login) << login.error().text;
    EXPECT_EQ(*login, "starloom-tester");
    auto reqs = gh.requests("/user");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].status, tc.refusal.status);
    EXPECT_EQ(reqs[1].status, 200);
    const std::string wait = tc.refusal.headers.at(0).second;
    EXPECT_EQ(told, std::vector<std::chrono::seconds>{std::chrono::seconds(std::stoi(wait))});
  }
}

TEST(GitHubClient, GivesUpAfterRefusalsInARow) {
  FakeGitHub gh;
  gh.inject(FakeGitHub::secondaryLimit("/user", 429, 0, -1));
  auto c = clientFor(gh);
  auto r = c->CurrentUser(bg());
  ASSERT_FALSE(r);
  ASSERT_NE(base::as<SecondaryLimitError>(r.error()), nullptr);
  EXPECT_EQ(r.error().text, "GitHub 要求放慢请求，请 1 秒后再试");
  EXPECT_EQ(gh.requests("/user").size(), static_cast<size_t>(Client::MaxRefusals));
}

// ---- the pacer's rules ----

TEST(PaceBook, LetsARequestGoWhenTheDocumentedLimitsAllow) {
  using TP = PaceBook::TimePoint;
  const TP t0{};
  auto at = [&](double s) { return t0 + std::chrono::duration_cast<PaceBook::Duration>(std::chrono::duration<double>(s)); };
  PaceLimits small;
  small.concurrent = 2;
  small.restPoints = 3;
  small.graphqlPoints = 2;
  small.cpu = 10s;
  small.graphqlCpu = 6s;
  small.window = 60s;
  small.restGuess = 1s;
  small.graphqlGuess = 2s;
  // A script of what happened, then the question: how long must a request of `api` wait at `now`?
  struct Ev {
    enum { Start, Finish, Hold } op;
    double at;
    Api api = Api::REST;
    int which = 0;  // Finish: the how-manieth started request
  };
  struct Case {
    std::string name;
    std::vector<Ev> script;
    Api api;
    double now;
    std::optional<double> wait;  // seconds; nullopt: until a request in flight finishes
  };
  const auto S = Ev::Start, F = Ev::Finish, H = Ev::Hold;
  const auto R = Api::REST, G = Api::GraphQL;
  Case cases[] = {
      {"nothing sent yet", {}, R, 0, 0},
      {"every place taken", {{S, 0}, {S, 0}}, R, 0.5, std::nullopt},
      {"a finished request frees its place", {{S, 0}, {S, 0}, {F, 0.2, R, 0}}, R, 0.5, 0},
      {"REST points spent: until the oldest leaves the window",
       {{S, 0}, {F, 0.1, R, 0}, {S, 10}, {F, 10.1, R, 1}, {S, 20}, {F, 20.1, R, 2}}, R, 30, 30},
      {"GraphQL points are counted apart", {{S, 0}, {F, 0.1, R, 0}, {S, 10}, {F, 10.1, R, 1}, {S, 20}, {F, 20.1, R, 2}},
       G, 30, 0},
      {"a REST point back after the window",
       {{S, 0}, {F, 0.1, R, 0}, {S, 10}, {F, 10.1, R, 1}, {S, 20}, {F, 20.1, R, 2}}, R, 60.5, 0},
      {"GraphQL points spent", {{S, 0, G}, {F, 0.1, G, 0}, {S, 5, G}, {F, 5.1, G, 1}}, G, 6, 54},
      {"server time within budget", {{S, 0}, {F, 9, R, 0}}, R, 9, 0},
      {"server time over budget: until that response leaves the window", {{S, 0}, {F, 9.5, R, 0}}, R, 10, 59.5},
      {"a request in flight weighs what it has taken so far", {{S, 0}}, R, 9.5, std::nullopt},
      {"a request in flight weighs at least its guess", {{S, 0}, {F, 8.5, R, 0}, {S, 8.5, G}}, R, 8.6, 59.9},
      {"GraphQL's share of server time", {{S, 0, G}, {F, 5, G, 0}}, G, 5, 60},
      {"quick queries finished: one in flight weighs what they took, not the guess",
       {{S, 0}, {F, 7.5, R, 0}, {S, 7.5, G}, {F, 8, G, 1}, {S, 8, G}}, R, 8.1, 0},
      {"a query in flight weighs the longest one finished, however short the others",
       {{S, 0, G}, {F, 3, G, 0}, {S, 3, G}, {F, 3.5, G, 1}, {S, 4, G}}, G, 4.1, 59.4},
      {"REST still has room beside it", {{S, 0, G}, {F, 5, G, 0}}, R, 5, 0},
      {"a refusal holds everything back", {{H, 30}}, G, 10, 20},
      {"the later of a hold and a full window", {{S, 0}, {F, 9.5, R, 0}, {H, 40}}, R, 10, 59.5},
      {"a hold over", {{H, 30}}, R, 30, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PaceBook book(small);
    std::vector<std::uint64_t> ids;
    for (const Ev& e : tc.script) {
      if (e.op == Ev::Start) ids.push_back(book.started(e.api, 1, at(e.at)));
      else if (e.op == Ev::Finish) book.finished(ids.at(e.which), at(e.at));
      else book.holdUntil(at(e.at));
    }
    auto d = book.delay(tc.api, 1, at(tc.now));
    if (!tc.wait) {
      EXPECT_EQ(d, PaceBook::UntilFinish);
    } else {
      EXPECT_NEAR(std::chrono::duration<double>(d).count(), *tc.wait, 1e-6);
    }
  }
}

TEST(PaceBook, NeverLetsMoreThroughThanTheLimitsOverAnyWindow) {
  // Requests sent as soon as the book allows, each taking 150 ms, three at a time: over every
  // 60-second window the points and the server time stay within the limits.
  PaceLimits l = documentedLimits(3);
  PaceBook book(l);
  const PaceBook::TimePoint t0{};
  PaceBook::TimePoint now = t0;
  std::vector<std::pair<PaceBook::TimePoint, std::uint64_t>> flying;
  std::vector<PaceBook::TimePoint> starts;
  while (now < t0 + 300s) {
    // Finish what is due, then start what may go.
    std::erase_if(flying, [&](auto& f) {
      if (f.first > now) return false;
      book.finished(f.second, f.first);
      return true;
    });
    while (book.delay(Api::REST, 1, now) == PaceBook::Duration::zero()) {
      flying.push_back({now + 150ms, book.started(Api::REST, 1, now)});
      starts.push_back(now);
    }
    now += 10ms;
  }
  size_t most = 0;
  for (size_t i = 0, j = 0; i < starts.size(); ++i) {
    while (starts[j] <= starts[i] - 60s) ++j;
    most = std::max(most, i - j + 1);
  }
  EXPECT_LE(most, 900u);
  EXPECT_LE(most * 150, 90000u);  // server time
  // And not far below what the limits allow (600 a minute by server time).
  EXPECT_GE(starts.size(), 2400u);
}

TEST(RefusalRules, TellTheHourlyQuotaFromASlowDown) {
  using K = Refusal::Kind;
  const std::string secondary = testsupport::FakeGitHub::secondaryLimitBody();
  const std::string primary = testsupport::FakeGitHub::rateLimitBody();
  struct Case {
    std::string name;
    int status;
    std::string message;
    std::optional<std::int64_t> remaining;
    std::string retryAfter;
    K kind;
    int wait = 0;
  };
  Case cases[] = {
      {"200 is no refusal", 200, "", 10, "", K::None},
      {"403 for another reason", 403, "Resource not accessible by integration", 10, "", K::None},
      {"403 with nothing left", 403, primary, 0, "", K::Primary},
      {"429 with nothing left", 429, primary, 0, "", K::Primary},
      {"nothing left wins over retry-after", 403, secondary, 0, "30", K::Primary},
      {"the quota message without quota headers", 403, primary, std::nullopt, "", K::Primary},
      {"403 secondary message", 403, secondary, 4000, "", K::Secondary, 60},
      {"403 secondary message, no quota headers", 403, secondary, std::nullopt, "", K::Secondary, 60},
      {"403 secondary with retry-after", 403, secondary, 4000, "17", K::Secondary, 17},
      {"403 with retry-after alone", 403, "", 4000, "5", K::Secondary, 5},
      {"403 naming the rate limit with quota left", 403, primary, 4000, "", K::Secondary, 60},
      {"403 about abuse detection", 403, "You have triggered an abuse detection mechanism.", 4000, "", K::Secondary, 60},
      {"429 with quota left", 429, "", 4000, "", K::Secondary, 60},
      {"429 with retry-after", 429, "", 4000, " 120 ", K::Secondary, 120},
      {"unreadable retry-after counts as absent", 429, "", 4000, "Wed, 21 Oct 2015 07:28:00 GMT", K::Secondary, 60},
      {"negative retry-after counts as absent", 429, "", 4000, "-5", K::Secondary, 60},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Refusal r = classifyRefusal(tc.status, tc.message, tc.remaining, tc.retryAfter);
    EXPECT_EQ(r.kind, tc.kind);
    if (tc.kind == K::Secondary) {
      EXPECT_EQ(r.wait, std::chrono::seconds(tc.wait));
    }
  }
}

TEST(Pacer, WaitsOutAHoldAndFailsFastWhenItCannot) {
  Pacer p(documentedLimits(4));
  std::vector<std::chrono::seconds> told;
  p.onHold([&](std::chrono::seconds w) { told.push_back(w); });
  p.holdOff(1s);
  p.holdOff(0s);  // shorter than the hold already set: nothing changes
  EXPECT_EQ(told, std::vector<std::chrono::seconds>{1s});

  // A deadline before the hold ends fails at once, saying how long the service asked for.
  auto t0 = std::chrono::steady_clock::now();
  auto early = p.acquire(Context::withTimeout(bg(), 300ms), Api::REST);
  ASSERT_FALSE(early);
  EXPECT_NE(base::as<SecondaryLimitError>(early.error()), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);

  // A cancel ends the wait.
  auto ctx = Context::withCancel(bg());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto cancelled = p.acquire(ctx, Api::REST);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::is(cancelled.error(), base::Canceled));

  // Otherwise the request goes once the hold is over, not before.
  auto ticket = p.acquire(bg(), Api::GraphQL);
  ASSERT_TRUE(ticket);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 950ms);
  EXPECT_EQ(p.inFlight(), 1);
  ticket->finish();
  EXPECT_EQ(p.inFlight(), 0);

  // A spent quota fails every request at once until its reset.
  p.exhausted(std::chrono::steady_clock::now() + 300ms, base::Error{"配额"});
  auto spent = p.acquire(bg(), Api::REST);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text, "配额");
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(p.acquire(bg(), Api::REST));
}

TEST(GitHubClient, RecordsQuotaHeaders) {
  FakeGitHub gh;
  auto c = clientFor(gh);
  using H = std::vector<std::pair<std::string, std::string>>;
  const RateInfo known{60, 50, 10, "2026-01-01T00:00:00Z"};
  struct Case {
    std::string name;
    H headers;
    RateInfo want;
  };
  Case cases[] = {
      {"all present", H{{"x-ratelimit-limit", "60"}, {"x-ratelimit-remaining", "50"}, {"x-ratelimit-reset", "1767225600"}}, known},
      {"limit missing keeps the last", H{{"x-ratelimit-remaining", "7"}, {"x-ratelimit-reset", "1"}}, known},
      {"remaining not a number keeps the last", H{{"x-ratelimit-limit", "60"}, {"x-ratelimit-remaining", "lots"}}, known},
      {"reset not a number is unknown", H{{"x-ratelimit-limit", "100"}, {"x-ratelimit-remaining", "40"}, {"x-ratelimit-reset", "soon"}},
       RateInfo{100, 40, 60, ""}},
      {"reset missing is unknown", H{{"x-ratelimit-limit", "60"}, {"x-ratelimit-remaining", "59"}}, RateInfo{60, 59, 1, ""}},
      {"reset past what the clock holds is unknown", H{{"x-ratelimit-limit", "60"}, {"x-ratelimit-remaining", "57"}, {"x-ratelimit-reset", "15851671841"}},
       RateInfo{60, 57, 3, ""}},
      {"millisecond-looking reset is unknown", H{{"x-ratelimit-limit", "60"}, {"x-ratelimit-remaining", "58"}, {"x-ratelimit-reset", "1507651200000000"}},
       RateInfo{60, 58, 2, ""}},
      // Numbers no quota can have read as no quota at all.
      {"negative remaining keeps the last", H{{"x-ratelimit-limit", "60"}, {"x-ratelimit-remaining", "-1"}}, known},
      {"remaining above the limit keeps the last", H{{"x-ratelimit-limit", "60"}, {"x-ratelimit-remaining", "61"}}, known},
      {"negative limit keeps the last", H{{"x-ratelimit-limit", "-5"}, {"x-ratelimit-remaining", "-9"}}, known},
      {"overflowing limit keeps the last",
       H{{"x-ratelimit-limit", "9223372036854775807"}, {"x-ratelimit-remaining", "-9223372036854775807"}}, known},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.want == known) {
      gh.inject(fault("/user", 200, R"({"login":"x"})", cases[0].headers, false));
      ASSERT_TRUE(c->CurrentUser(bg()));
    }
    gh.inject(fault("/user", 200, R"({"login":"x"})", tc.headers, false));
    ASSERT_TRUE(c->CurrentUser(bg()));
    EXPECT_EQ(c->Rate(), tc.want);
  }
  // A failing reply without headers leaves the quota as it was.
  gh.inject(fault("/user", 200, R"({"login":"x"})", H{{"x-ratelimit-limit", "60"}, {"x-ratelimit-remaining", "58"}}, false));
  ASSERT_TRUE(c->CurrentUser(bg()));
  gh.inject(fault("/user", 500, "oops", {}, false));
  ASSERT_FALSE(c->CurrentUser(bg()));
  EXPECT_EQ(c->Rate(), (RateInfo{60, 58, 2, ""}));
  // FetchRate failing keeps the recorded quota too.
  gh.inject(fault("/rate_limit", 500, "", {}, false));
  ASSERT_FALSE(c->FetchRate(bg()));
  EXPECT_EQ(c->Rate(), (RateInfo{60, 58, 2, ""}));

  // A reset far ahead (the year 2255) is taken as at most an hour from now, so that automatic
  // checks waiting for it are not put off for centuries; in the headers and in the quota reply.
  auto withinAnHour = [&] {
    auto reset = base::parseRFC3339(c->Rate().Reset);
    ASSERT_TRUE(reset) << c->Rate().Reset;
    auto now = std::chrono::system_clock::now();
    EXPECT_LE(*reset, now + 1h);
    EXPECT_GT(*reset, now + 50min);
  };
  gh.inject(fault("/user", 200, R"({"login":"x"})",
                  H{{"x-ratelimit-limit", "60"}, {"x-ratelimit-remaining", "1"}, {"x-ratelimit-reset", "8993721600"}}, false));
  ASSERT_TRUE(c->CurrentUser(bg()));
  withinAnHour();
  gh.inject(fault("/rate_limit", 200, R"({"resources":{"core":{"limit":60,"remaining":1,"used":59,"reset":8993721600}}})", {}, false));
  ASSERT_TRUE(c->FetchRate(bg()));
  withinAnHour();
  gh.inject(fault("/rate_limit", 200, R"({"resources":{"core":{"limit":60,"remaining":1,"used":-1,"reset":1}}})", {}, false));
  auto absurd = c->FetchRate(bg());
  ASSERT_TRUE(absurd);
  EXPECT_EQ(*absurd, RateInfo{}) << "a used count below zero is no quota";
}

TEST(GitHubClient, ReadmeCommitOutcomes) {
  FakeGitHub gh;
  auto c = clientFor(gh);
  gh.setReadmeCommits("a/full", {gh.makeCommit("a/full", "s1", "  Fix README\n\nbody\n ", "Ann", "2024-03-04T05:06:07Z")});
  json noAuthorDate = gh.makeCommit("a/late", "s2", "x", "Bob", "2024-01-01T00:00:00Z");
  noAuthorDate["commit"]["author"].erase("date");
  noAuthorDate["commit"]["committer"]["date"] = "2024-05-05T00:00:00Z";
  gh.setReadmeCommits("a/late", {noAuthorDate});
  gh.setReadmeCommits("a/none", {});
  gh.setEmptyRepository("a/empty");

  auto full = c->ReadmeCommit(bg(), "a/full");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->SHA, "s1");
  EXPECT_EQ(full->Message, "Fix README\n\nbody");
  EXPECT_EQ(full->Author, "Ann");
  EXPECT_EQ(base::formatRFC3339(full->Date), "2024-03-04T05:06:07Z");
  EXPECT_EQ(full->HTMLURL, "https://github.com/a/full/commit/s1");
  json j = *full;
  EXPECT_EQ(j.dump(), R"({"author":"Ann","date":"2024-03-04T05:06:07Z","htmlUrl":"https://github.com/a/full/commit/s1","message":"Fix README\n\nbody","sha":"s1"})");

  auto late = c->ReadmeCommit(bg(), "a/late");
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_EQ(base::formatRFC3339(late->Date), "2024-05-05T00:00:00Z") << "the committer's date fills in";

  for (const char* name : {"a/none", "a/empty", "a/missing"}) {
    SCOPED_TRACE(name);
    auto r = c->ReadmeCommit(bg(), name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), ErrNotFound)) << r.error().text;
    EXPECT_EQ(base::as<APIError>(r.error()), nullptr);
    EXPECT_EQ(r.error().text, "资源不存在");
  }
}

TEST(GitHubClient, ReadmeLimitsAndErrors) {
  FakeGitHub gh;
  auto c = clientFor(gh);
  const std::string cjk = "中";  // 3 bytes
  struct Case {
    std::string name, text, want;
    bool truncated;
  };
  Case cases[] = {
      {"exactly the limit", std::string(204800, 'a'), std::string(204800, 'a'), false},
      {"one byte over", std::string(204801, 'a'), std::string(204800, 'a'), true},
      {"a character across the limit", std::string(204799, 'a') + cjk, std::string(204799, 'a'), true},
      {"a character ending at the limit", std::string(204797, 'a') + cjk + "b", std::string(204797, 'a') + cjk, true},
      {"trimmed", "\n  # Title\n\n", "# Title", false},
      {"empty", "", "", false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    gh.setReadme("o/r", tc.text);
    auto r = c->Readme(bg(), "o/r");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->Text.size(), tc.want.size());
    EXPECT_TRUE(r->Text == tc.want);
    EXPECT_EQ(r->Truncated, tc.truncated);
  }

  gh.setReadme("o/r", std::nullopt);
  auto missing = c->Readme(bg(), "o/r");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrNotFound));

  // The README follows the same rules for refusals as every other call.
  gh.inject(fault("/repos/o/r/readme", 403, "Resource not accessible"));
  auto forbidden = c->Readme(bg(), "o/r");
  ASSERT_FALSE(forbidden);
  ASSERT_NE(base::as<APIError>(forbidden.error()), nullptr);
  EXPECT_EQ(forbidden.error().text, "GitHub 返回状态 403: Resource not accessible");

  gh.inject(fault("/repos/o/r/readme", 429, "", {{"retry-after", "90"}}));
  auto tooMany = clientFor(gh)->Readme(Context::withTimeout(bg(), 10s), "o/r");
  ASSERT_FALSE(tooMany);
  EXPECT_NE(base::as<SecondaryLimitError>(tooMany.error()), nullptr);

  gh.inject(fault("/repos/o/r/readme", 403, "x", {{"x-ratelimit-remaining", "0"}}));
  auto spent = c->Readme(bg(), "o/r");
  ASSERT_FALSE(spent);
  EXPECT_NE(base::as<RateLimitError>(spent.error()), nullptr);
}

TEST(GitHubClient, TransportAndDecodingFailures) {
  FakeGitHub gh;
  gh.setReadme("o/r", "text");
  {
    SCOPED_TRACE("deadline");
    // A fake of its own: the abandoned requests may still be in its queue afterwards.
    FakeGitHub slow;
    slow.setReadme("o/r", "text");
    slow.setLatency(600ms);
    auto c = clientFor(slow, "t", 200ms);
    auto r = c->CurrentUser(bg());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("网络请求失败: ")) << r.error().text;
    EXPECT_TRUE(base::is(r.error(), base::DeadlineExceeded));
    auto readme = c->Readme(bg(), "o/r");
    ASSERT_FALSE(readme);
    EXPECT_TRUE(readme.error().text.starts_with("请求 README 失败: ")) << readme.error().text;
    EXPECT_TRUE(base::is(readme.error(), base::DeadlineExceeded));
  }
  {
    SCOPED_TRACE("cancelled");
    auto ctx = Context::withCancel(bg());
    ctx->cancel();
    auto r = clientFor(gh)->RecentReleases(ctx, "o/r", 1, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), base::Canceled));
  }
  {
    SCOPED_TRACE("not JSON");
    gh.inject(fault("/user", 200, "<html>"));
    auto r = clientFor(gh)->CurrentUser(bg());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("解析响应失败: ")) << r.error().text;
  }
  {
    SCOPED_TRACE("wrong shape");
    gh.inject(fault("/repos/o/r/releases", 200, R"({"message":"not a list"})"));
    auto r = clientFor(gh)->RecentReleases(bg(), "o/r", 1, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("解析响应失败: ")) << r.error().text;
  }
  {
    SCOPED_TRACE("malformed base address");
    Client c(httpClient(), "", "http://[broken");
    EXPECT_FALSE(c.CurrentUser(bg()));
  }
}

// Times a reply carries that the clock cannot hold are unknown, not wrapped round into others.
std::string gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Every kind of reply has a cap on its decoded body: a longer one fails that request alone,
// also when it is small on the wire and only grows when decompressed, and the next request
// of the same client works. A body of exactly the cap is taken.
TEST(GitHubClient, OversizedRepliesFailTheirRequestOnly) {
  FakeGitHub gh;
  gh.star("o/r");
  gh.setReleases("o/r", {gh.makeRelease("o/r", def("v1"))});
  gh.setReadmeCommits("o/r", {gh.makeCommit("o/r", "abc", "m", "a", "2024-01-01T00:00:00Z")});
  auto c = clientFor(gh);
  // Valid JSON of the reply's shape, padded with blanks to n bytes.
  auto padded = [](std::string json, size_t n) {
    json.insert(1, std::string(n - json.size(), ' '));
    return json;
  };
  struct Case {
    const char* name;
    std::string path;
    std::size_t cap;
    std::string shape;  // a small valid reply
    std::function<base::Result<void>(Client&)> call;
  };
  auto drop = [](auto r) -> base::Result<void> {
    if (!r) return base::fail(r.error());
    return {};
  };
  const Case cases[] = {
      {"starred page", "/user/starred", replyCaps.starred, "[]", [&](Client& cl) { return drop(cl.ListStarred(bg())); }},
      {"release list", "/repos/o/r/releases", replyCaps.releases, "[]",
       [&](Client& cl) { return drop(cl.RecentReleases(bg(), "o/r", 3, "")); }},
      {"readme commit", "/repos/o/r/commits", replyCaps.commits,
       gh.makeCommit("o/r", "abc", "m", "a", "2024-01-01T00:00:00Z").dump().insert(0, "[").append("]"),
       [&](Client& cl) { return drop(cl.ReadmeCommit(bg(), "o/r")); }},
      {"user", "/user", replyCaps.user, R"({"login":"x"})", [&](Client& cl) { return drop(cl.CurrentUser(bg())); }},
      {"quota", "/rate_limit", replyCaps.rate, R"({"resources":{"core":{"limit":1,"remaining":1,"used":0,"reset":0}}})",
       [&](Client& cl) { return drop(cl.FetchRate(bg())); }},
  };
  for (const auto& tc : cases) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (compressed ? ", gzip" : ""));
      std::string over = padded(tc.shape, tc.cap + 1);
      std::vector<std::pair<std::string, std::string>> headers;
      if (compressed) {
        over = gzip(over);
        ASSERT_LT(over.size(), 64u << 10) << "small on the wire";
        headers.push_back({"Content-Encoding", "gzip"});
      }
      gh.inject(fault(tc.path, 200, over, headers));
      auto r = tc.call(*c);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, fmt::format("GitHub 返回的内容过大（超过 {} MB），已放弃读取", tc.cap >> 20));
      EXPECT_TRUE(base::is(r.error(), net::ErrBodyTooLarge));
      EXPECT_TRUE(tc.call(*c)) << "the next request is served as usual";
    }
    SCOPED_TRACE(std::string(tc.name) + ", at the cap");
    gh.inject(fault(tc.path, 200, padded(tc.shape, tc.cap)));
    auto r = tc.call(*c);
    if (!r) {
      EXPECT_FALSE(base::is(r.error(), net::ErrBodyTooLarge)) << r.error().text;
    }
  }
}

TEST(GitHubDecode, TimesBeyondTheClockAreUnknown) {
  auto rels = github::decodeReleases(
      R"([{"tag_name":"v1","published_at":"2017-10-10T16:00:00Z","created_at":"2417-10-10T16:00:00Z"}])");
  ASSERT_TRUE(rels) << rels.error().text;
  ASSERT_EQ(rels->size(), 1u);
  EXPECT_EQ(base::formatRFC3339OrEmpty(rels->front().PublishedAt), "2017-10-10T16:00:00Z");
  EXPECT_EQ(rels->front().CreatedAt, base::SysTime{});

  auto commit = github::decodeReadmeCommit(
      R"([{"sha":"s","commit":{"author":{"date":"3000-01-01T00:00:00Z"},"committer":{"date":"2024-01-02T03:04:05Z"}}}])");
  ASSERT_TRUE(commit) << commit.error().text;
  EXPECT_EQ(base::formatRFC3339OrEmpty(commit->Date), "2024-01-02T03:04:05Z");

  struct Case {
    const char* name;
    const char* body;
    const char* reset;
  } cases[] = {
      {"known", R"({"resources":{"core":{"limit":5000,"remaining":1,"reset":1585671841}}})", "2020-03-31T16:24:01Z"},
      {"past the clock", R"({"resources":{"core":{"limit":5000,"remaining":1,"reset":15851671841}}})", ""},
      {"negative", R"({"resources":{"core":{"limit":5000,"remaining":1,"reset":-5}}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = github::decodeRate(c.body);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->Reset, c.reset);
  }
}

TEST(GitHubClient, SplitsFullNames) {
  struct Case {
    std::string in;
    bool ok;
    std::string owner, name;
  };
  Case cases[] = {
      {"owner/name", true, "owner", "name"},
      {"a/b/c", true, "a", "b/c"},
      {"/name", false, "", ""},
      {"owner/", false, "", ""},
      {"noslash", false, "", ""},
      {"", false, "", ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = splitFullName(tc.in);
    ASSERT_EQ(r.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(r->first, tc.owner);
      EXPECT_EQ(r->second, tc.name);
    } else {
      EXPECT_EQ(r.error().text, "仓库名格式错误: " + base::quote(tc.in));
    }
  }
  FakeGitHub gh;
  auto c = clientFor(gh);
  auto bad = c->RecentReleases(bg(), "noslash", 1, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "仓库名格式错误: \"noslash\"");
  EXPECT_TRUE(gh.requests().empty());
}

TEST(GitHubClient, ServesManyWorkersAtOnce) {
  FakeGitHub gh;
  gh.populate(64);
  gh.setLatency(5ms);
  auto c = clientFor(gh);
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = w; i < 64; i += 8) {
        std::string name = "owner" + std::to_string(i) + "/repo" + std::to_string(i);
        auto r = c->RecentReleases(bg(), name, 3, "");
        if (r && r->Releases.size() == 1) ++ok;
        (void)c->Rate();
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(ok.load(), 64);
  EXPECT_EQ(gh.quotaUsed(), 64);
  // Replies land in any order, so the recorded quota is one of the counts the fake sent.
  EXPECT_GE(c->Rate().Remaining, 5000 - 64);
  EXPECT_LT(c->Rate().Remaining, 5000);
}

TEST(GitHubBatch, AnswersAreReadRepositoryByRepository) {
  const std::vector<BatchAsk> asks = {{"a/one", BatchAsk::Depth::Check},
                                      {"a/two", BatchAsk::Depth::CheckHead},
                                      {"a/three", BatchAsk::Depth::Full}};
  RateInfo quota{5000, 0, 5000, "2030-01-01T10:00:00Z"};
  using S = BatchRepo::State;
  struct Case {
    const char* name;
    std::string body;
    std::vector<S> states;  // empty: the answer is an error
    std::string error;      // its text starts so
  };
  const std::string release =
      R"({"tagName":"v1","isDraft":false,"isPrerelease":true,"publishedAt":null,"createdAt":"2024-01-02T00:00:00Z",)"
      R"("releaseAssets":{"totalCount":2,"nodes":[{"name":"a.zip","size":10,"contentType":"application/zip","downloadUrl":"https://x/a.zip"}]}})";
  const std::string repo = R"({"releases":{"nodes":[)" + release + R"(]},"defaultBranchRef":null})";
  std::vector<Case> cases = {
      {"every repository answered", R"({"data":{"r0":)" + repo + R"(,"r1":)" + repo + R"(,"r2":)" + repo + "}}",
       {S::Found, S::Found, S::Found}, ""},
      {"a repository the service cannot find",
       R"({"data":{"r0":)" + repo + R"(,"r1":null,"r2":)" + repo +
           R"(},"errors":[{"type":"NOT_FOUND","path":["r1"],"message":"Could not resolve to a Repository with the name 'a/two'."}]})",
       {S::Found, S::Missing, S::Found}, ""},
      {"a repository refused for another reason",
       R"({"data":{"r0":null,"r1":)" + repo + R"(,"r2":)" + repo +
           R"(},"errors":[{"type":"FORBIDDEN","path":["r0"],"message":"Resource protected by organization SAML enforcement."}]})",
       {S::Unknown, S::Found, S::Found}, ""},
      {"part of an answer failed",
       R"({"data":{"r0":)" + repo + R"(,"r1":)" + repo + R"(,"r2":)" + repo +
           R"(},"errors":[{"path":["r2","releases"],"message":"timedout"}]})",
       {S::Found, S::Found, S::Unknown}, ""},
      {"a repository left out of the answer", R"({"data":{"r0":)" + repo + "}}", {S::Found, S::Unknown, S::Unknown}, ""},
      {"the quota is spent",
       R"({"errors":[{"type":"RATE_LIMITED","code":"graphql_rate_limit","message":"API rate limit already exceeded for user ID 1."}]})",
       {}, "GitHub API 配额已耗尽（0/5000），将于 "},
      {"no data at all", R"({"data":null,"errors":[{"message":"Something went wrong while executing your query."}]})", {},
       "GitHub GraphQL 查询失败: Something went wrong while executing your query."},
      {"not JSON", "<html>", {}, "解析响应失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeBatch(c.body, asks, quota);
    if (c.states.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text.starts_with(c.error)) << got.error().text;
      EXPECT_EQ(base::as<RateLimitError>(got.error()) != nullptr, c.error.starts_with("GitHub API 配额"));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), asks.size());
    for (size_t i = 0; i < asks.size(); ++i) EXPECT_EQ((*got)[i].state, c.states[i]) << i;
  }

  // What a release and a README commit read as.
  const std::string full = R"({"data":{"r2":{"releases":{"nodes":[)" + release +
                           R"(]},"defaultBranchRef":{"target":{"history":{"nodes":[{"oid":"abc","message":"  Docs\n",)"
                           R"("url":"https://github.com/a/three/commit/abc","committedDate":"2024-03-04T05:06:07Z",)"
                           R"("author":{"name":"Ann","date":null}}]}}}}}})";
  auto got = decodeBatch(full, asks, quota);
  ASSERT_TRUE(got);
  const BatchRepo& r = (*got)[2];
  ASSERT_EQ(r.Releases.size(), 1u);
  EXPECT_EQ(r.Releases[0].TagName, "v1");
  EXPECT_TRUE(r.Releases[0].Prerelease);
  EXPECT_EQ(r.Releases[0].Time(), "2024-01-02T00:00:00Z") << "not published: the creation time";
  EXPECT_EQ(r.AssetCounts, std::vector<int>{2}) << "counted, though only one was listed";
  ASSERT_EQ(r.Releases[0].Assets.size(), 1u);
  EXPECT_EQ(r.Releases[0].Assets[0].URL, "https://x/a.zip");
  EXPECT_EQ(r.Releases[0].Assets[0].Digest, "") << "GraphQL publishes none";
  ASSERT_TRUE(r.Readme);
  EXPECT_EQ(r.Readme->SHA, "abc");
  EXPECT_EQ(r.Readme->Message, "Docs");
  EXPECT_EQ(r.Readme->Author, "Ann");
  EXPECT_EQ(base::formatRFC3339(r.Readme->Date), "2024-03-04T05:06:07Z") << "no author date: the commit date";
}

TEST(GitHubBatch, EndpointBesideTheRESTBase) {
  for (auto [base, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://api.github.com", "https://api.github.com/graphql"},
           {"https://ghe.example.com/api/v3", "https://ghe.example.com/api/graphql"},
           {"https://ghe.example.com/api/v3/", "https://ghe.example.com/api/graphql"},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080/graphql"}}) {
    EXPECT_EQ(graphqlURL(base), want) << base;
  }
}

}  // namespace
}  // namespace starloom::github
