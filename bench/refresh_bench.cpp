// A full refresh of 5,000 starred repositories against the fake GitHub with 20 ms added to every
// reply and 16 workers, compared with the ideal wall time (every starred page one after the
// other, then ceil(5000 / 16) rounds of one release request each). The starred pages after the
// first are fetched several at a time, so that phase can beat its part of the ideal; the checks
// get a ratio of their own. A second run, where every release list answers 304, must cost no
// quota beyond the starred pages.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "server/events.h"
#include "config/settings.h"
#include "manager/manager.h"
#include "store/store.h"
#include "support/fake_github.h"
#include "support/tempdir.h"

using namespace starloom;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int repos = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 16;
  const auto latency = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 20);

  testsupport::FakeGitHub::Options opts;
  opts.rateLimit = 1000000;  // the run itself must not meet the quota
  testsupport::FakeGitHub gh(opts);
  gh.populate(repos);
  gh.setLatency(latency);
  testing::TempDir tmp;
  auto st = std::move(*store::Store::Open(tmp.path() / "state.json", {}));

  config::Config cfg = config::Config::Defaults();
  cfg.Token = "ghp_bench";
  cfg.User = "starloom-tester";  // known login: no extra request
  cfg.APIBase = gh.baseURL();
  cfg.ProxyMode = config::ProxyNone;
  cfg.Concurrency = workers;
  std::int64_t progressEvents = 0;
  Clock::time_point checkingAt{};  // the first "checking" progress: the starred pages are done
  manager::Manager m(std::make_shared<config::Settings>(cfg, ""), *st, server::pageEvents([&](const server::Event& e) {
    if (e.Type != "progress") return;
    ++progressEvents;
    if (checkingAt == Clock::time_point{} && e.Data && e.Data->value("phase", "") == "checking") checkingAt = Clock::now();
  }), {});

  // A short (possibly empty) page ends the list; the 50th page ends it in any case.
  const int pages = std::min(50, repos / 100 + 1);
  const double ideal = (pages + std::ceil(double(repos) / workers)) * latency.count();

  auto t0 = Clock::now();
  auto r = m.Refresh(false);
  double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "refresh failed: %s\n", r.error().text.c_str());
    return 1;
  }
  auto p = m.Progress();
  std::printf("refresh of %d repositories, %d workers, %lld ms per reply\n", repos, workers,
              static_cast<long long>(latency.count()));
  std::printf("  checked %lld, failed %lld, progress events %lld\n", static_cast<long long>(p.Done),
              static_cast<long long>(p.Failed), static_cast<long long>(progressEvents));
  std::printf("  wall %.0f ms, ideal %.0f ms (%d pages + %.0f rounds), ratio %.3f\n", wall, ideal, pages,
              std::ceil(double(repos) / workers), wall / ideal);
  const double listing = std::chrono::duration<double, std::milli>(checkingAt - t0).count();
  const double checksIdeal = ideal - pages * latency.count();
  std::printf("  starred pages %.0f ms (ideal one after the other %.0f), checks %.0f ms (ideal %.0f), checks ratio %.3f\n",
              listing, double(pages * latency.count()), wall - listing, checksIdeal, (wall - listing) / checksIdeal);

  auto used = gh.quotaUsed();
  t0 = Clock::now();
  r = m.Refresh(false);
  wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "second refresh failed: %s\n", r.error().text.c_str());
    return 1;
  }
  auto cost = gh.quotaUsed() - used;
  std::printf("second refresh (all 304): wall %.0f ms, quota used %lld (starred pages %d), release lists %lld\n",
              wall, static_cast<long long>(cost), pages, static_cast<long long>(cost - pages));
  return p.Failed == 0 && cost == pages ? 0 : 2;
}
