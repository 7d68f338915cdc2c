// Prints the fake GitHub's REST replies to every request the client makes in a refresh, a
// README view, a download's release by tag and a sign-in, one JSON document per line
// ({"method", "path", "accept", "status", "type", "body"}), for validate.mjs to check against
// the service's published OpenAPI description. The client's own calls pick the requests; each
// logged request is then sent again as it was (without its entity tag) to capture the reply.
#include <cstdio>
#include <set>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "github/client.h"
#include "net/http.h"
#include "support/fake_github.h"

using starloom::testsupport::FakeGitHub;
namespace github = starloom::github;

int main() {
  FakeGitHub gh;
  gh.populate(3, /*releasesEach=*/2, /*readmeOnlyEvery=*/3);
  FakeGitHub::ReleaseDef pre;
  pre.tag = "v2.0.0-rc.1";
  pre.prerelease = true;
  pre.assets = {{"tool-2.0.0-rc.1-linux-x86_64.tar.gz", 1048576}, {"tool-2.0.0-rc.1-windows-x64.zip", 2097152}};
  gh.star("acme/tool");
  gh.setReleases("acme/tool", {gh.makeRelease("acme/tool", pre)});
  gh.setReadme("acme/tool", "# Tool\n\nA tool.");
  gh.star("acme/empty");
  gh.setEmptyRepository("acme/empty");

  github::Client c(std::make_shared<starloom::net::HttpClient>(starloom::net::ClientOptions{}), "tok", gh.baseURL());
  const starloom::base::Ctx ctx = starloom::base::Context::background();
  int failed = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "client call failed: %s\n", what);
      ++failed;
    }
  };
  check(c.CurrentUser(ctx).has_value(), "current user");
  check(c.FetchRate(ctx).has_value(), "rate");
  auto starred = c.ListStarred(ctx);
  check(starred.has_value(), "starred list");
  if (starred) {
    for (const auto& r : *starred) {
      auto listed = c.RecentReleases(ctx, r.FullName, 5, "");
      // A download's request of its release by tag, and of a tag that is gone.
      if (listed && !listed->Releases.empty()) {
        check(c.ReleaseByTag(ctx, r.FullName, listed->Releases.front().TagName).has_value(), "release by tag");
        (void)c.ReleaseByTag(ctx, r.FullName, "v0.0.0-gone");
      }
      (void)c.ReadmeCommit(ctx, r.FullName);
      (void)c.Readme(ctx, r.FullName);
    }
  }
  if (failed) return 1;

  auto print = [](const FakeGitHub& server, const std::string& target, const httplib::Headers& h) {
    httplib::Client http("127.0.0.1", server.port());
    auto res = http.Get(target, h);
    if (!res) {
      std::fprintf(stderr, "no reply to %s\n", target.c_str());
      return false;
    }
    const std::string path = target.substr(0, target.find('?'));
    std::printf("%s\n", nlohmann::json{{"method", "GET"},
                                        {"path", path},
                                        {"accept", h.count("accept") ? h.find("accept")->second : ""},
                                        {"status", res->status},
                                        {"type", res->get_header_value("Content-Type")},
                                        {"body", res->body}}
                            .dump()
                            .c_str());
    return true;
  };

  httplib::Headers asked;
  std::set<std::string> seen;
  for (const auto& r : gh.requests()) {
    if (r.method != "GET") continue;
    if (!seen.insert(r.target + "\n" + r.header("accept")).second) continue;
    httplib::Headers h;
    for (const auto& [k, v] : r.headers) {
      if (k != "if-none-match" && k != "if-modified-since" && k != "host" && k != "accept-encoding") h.emplace(k, v);
    }
    if (!print(gh, r.target, h)) return 1;
    if (r.path.ends_with("/releases")) asked = h;
  }

  // The refusals the client must read: a spent quota, a request to slow down, an unknown
  // repository, a token the service does not know, a token without a permission.
  const std::string releases = "/repos/owner0/repo0/releases";
  gh.inject(FakeGitHub::quotaSpent(releases));
  gh.inject(FakeGitHub::secondaryLimit(releases, 429, 30));
  if (!print(gh, releases, asked) || !print(gh, releases, asked) || !print(gh, "/repos/acme/missing/releases", asked)) {
    return 1;
  }
  FakeGitHub::Options locked;
  locked.token = "right";
  FakeGitHub guarded(locked);
  httplib::Headers wrong = asked;
  wrong.erase("authorization");
  wrong.emplace("authorization", "Bearer wrong");
  if (!print(guarded, "/user", wrong)) return 1;
  // A fine-grained token without the Starring permission, refused the stars.
  FakeGitHub::Options unstarred;
  unstarred.permissions = {"metadata", "contents"};
  FakeGitHub narrow(unstarred);
  httplib::Headers stars = asked;
  stars.erase("accept");
  stars.emplace("accept", "application/vnd.github.star+json");
  return print(narrow, "/user/starred?per_page=1", stars) ? 0 : 1;
}
