// Refreshes of 5,000 starred repositories against a fake GitHub that holds the client to the
// service's documented secondary limits (100 requests at once; 900 REST points and 2,000
// GraphQL points a minute; 90 s of server time a minute, 60 s of it GraphQL, estimated by
// response time; refusals shaped as the service's), with the latencies of the documented
// service: 100 ms per REST reply, 250 ms + 3 ms per repository asked about per GraphQL query.
// Three runs over the same starred list, back to back: the first full sync, a second with
// nothing changed, and a third after 50 repositories got a new release and 20 README-tracked
// ones a new README commit. Each is printed against its target and as a ratio to the ideal:
// the least time in which the requests the run sent could be answered at `workers` requests at
// once without passing a limit,
//   ideal = max(T / workers, (ceil(R / 900) - 1) * 60 s, (ceil(T / 90 s) - 1) * 60 s,
//               (ceil(Tg / 60 s) - 1) * 60 s)
// with R the REST requests (304s included), T the server time of all requests at the latencies
// above and Tg that of the GraphQL queries: each term is a bound no schedule can beat (the
// requests in flight, REST points per minute, server time per minute, GraphQL server time per
// minute). Every run must end with zero refused requests, zero requests sent inside a wait,
// every repository checked and none failed; the third must flag exactly the changed ones with
// at most 100 REST release-list requests.
//   limits_bench [repositories=5000] [workers=8]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "manager/manager.h"
#include "server/events.h"
#include "store/store.h"
#include "support/fake_github.h"
#include "support/tempdir.h"

using namespace starloom;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int repos = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 8;
  constexpr int readmeEvery = 10;  // every tenth repository has no releases
  constexpr auto latency = std::chrono::milliseconds(100);
  constexpr auto graphqlBase = std::chrono::milliseconds(250);
  constexpr auto graphqlPerRepository = std::chrono::milliseconds(3);

  testsupport::FakeGitHub::Options opts;
  opts.rateLimit = 1000000;  // the hourly quota is not what is measured
  opts.threads = 128;
  testsupport::FakeGitHub gh(opts);
  gh.populate(repos, 1, readmeEvery);
  gh.setLatency(latency);
  gh.setGraphqlLatency(graphqlBase, graphqlPerRepository);
  testsupport::FakeGitHub::Limits limits;
  limits.enforce = true;
  gh.setLimits(limits);

  testing::TempDir tmp;
  auto st = std::move(*store::Store::Open(tmp.path() / "state.json", {}));
  config::Config cfg = config::Config::Defaults();
  cfg.Token = "ghp_bench";
  cfg.User = "starloom-tester";
  cfg.APIBase = gh.baseURL();
  cfg.ProxyMode = config::ProxyNone;
  cfg.Concurrency = workers;
  int slowDowns = 0;
  manager::Manager m(std::make_shared<config::Settings>(cfg, ""), *st, server::pageEvents([&](const server::Event& e) {
    if (e.Type == "slow-down") ++slowDowns;
  }), {});

  struct Target {
    const char* name;
    double seconds;
  };
  bool ok = true;
  auto run = [&](const Target& t, auto&& check) {
    gh.clearLog();
    const int refusedBefore = gh.refusedForLimits();
    const auto insideBefore = gh.requestsInsideWait().size();
    auto t0 = Clock::now();
    auto r = m.Refresh(false);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "%s: refresh failed: %s\n", t.name, r.error().text.c_str());
      ok = false;
      return;
    }
    auto reqs = gh.requests();
    double R = 0, T = 0, Tg = 0;
    int queries = 0, asked = 0, releaseLists = 0;
    for (auto& q : reqs) {
      if (q.path == "/graphql") {
        const auto vars = nlohmann::json::parse(q.body).value("variables", nlohmann::json::object());
        const int n = static_cast<int>(vars.size() / 2);  // owner and name per repository
        const double t = std::chrono::duration<double>(graphqlBase + n * graphqlPerRepository).count();
        ++queries;
        asked += n;
        T += t;
        Tg += t;
      } else {
        ++R;
        T += std::chrono::duration<double>(latency).count();
        releaseLists += q.path.ends_with("/releases");
      }
    }
    auto windows = [](double amount, double perMinute) { return std::max(0.0, std::ceil(amount / perMinute) - 1) * 60; };
    const double ideal = std::max({T / workers, windows(R, limits.restPoints), windows(T, 90), windows(Tg, 60)});
    const int refused = gh.refusedForLimits() - refusedBefore;
    const auto inside = gh.requestsInsideWait().size() - insideBefore;
    auto p = m.Progress();
    std::printf("%s: %.1f s (target %.0f s); %d REST requests (%d release lists), %d GraphQL queries (%d "
                "repositories); ideal %.1f s, ratio %.2f; refused %d, inside a wait %zu, checked %lld, failed %lld, "
                "updated %lld\n",
                t.name, wall, t.seconds, static_cast<int>(R), releaseLists, queries, asked, ideal, wall / ideal,
                refused, inside, static_cast<long long>(p.Done), static_cast<long long>(p.Failed),
                static_cast<long long>(p.Updated));
    std::fflush(stdout);
    if (refused != 0 || inside != 0 || p.Failed != 0 || p.Done != repos || wall > t.seconds) ok = false;
    check(releaseLists);
  };

  run({"first full sync", 180}, [](int) {});
  run({"second refresh, nothing changed", 60}, [](int) {});

  // 50 new releases and 20 new README commits, spread over the list.
  std::set<std::string> changed;
  for (int i = 0, releases = 0, readmes = 0; i < repos && (releases < 50 || readmes < 20); ++i) {
    const std::string full = fmt::format("owner{}/repo{}", i, i);
    const bool readmeOnly = (i + 1) % readmeEvery == 0;
    if (readmeOnly && readmes < 20 && i % 3 == 2) {
      gh.setReadmeCommits(full, {gh.makeCommit(full, fmt::format("{:040x}", i + 1), "Docs", "Someone",
                                               "2025-01-01T00:00:00Z")});
      changed.insert(full);
      ++readmes;
    } else if (!readmeOnly && releases < 50 && i % 7 == 3) {
      testsupport::FakeGitHub::ReleaseDef def;
      def.tag = "v2.0.0";
      def.publishedAt = def.createdAt = "2025-01-01T00:00:00Z";
      def.assets = {{"tool-v2.0.0-linux-amd64.tar.gz", 4096}};
      gh.pushRelease(full, gh.makeRelease(full, def));
      changed.insert(full);
      ++releases;
    }
  }
  run({"refresh after 50 new releases and 20 README commits", 75}, [&](int releaseLists) {
    std::set<std::string> flagged;
    for (const auto& r : st->Snapshot()) {
      if (r.HasUpdate) flagged.insert(r.FullName);
    }
    std::printf("  flagged %zu, exactly the changed %zu: %s; release lists %d (target at most 100)\n", flagged.size(),
                changed.size(), flagged == changed ? "yes" : "no", releaseLists);
    if (flagged != changed || releaseLists > 100) ok = false;
  });
  std::printf("slow-down events %d\n", slowDowns);
  return ok ? 0 : 2;
}
