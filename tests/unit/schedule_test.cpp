// Automatic checks: the schedule rule over an injected clock, and the scheduler driving the
// real refresh engine against the fake GitHub.
#include "manager/schedule.h"

#include <fstream>

#include <gtest/gtest.h>

#include "manager/manager.h"
#include "support/manager_fixture.h"

namespace starloom::manager {
namespace {

using namespace std::chrono_literals;

base::SysTime at(const char* rfc3339) { return *base::parseRFC3339(rfc3339); }

TEST(ScheduleRule, Table) {
  const base::SysTime now = at("2025-03-10T12:00:00Z");
  const base::SysTime never{};
  github::RateInfo plenty{5000, 4000, 1000, "2025-03-10T12:30:00Z"};
  github::RateInfo low{5000, 499, 4501, "2025-03-10T12:30:00Z"};
  github::RateInfo tenth{5000, 500, 4500, "2025-03-10T12:30:00Z"};
  github::RateInfo lowPastReset{5000, 10, 4990, "2025-03-10T11:59:00Z"};
  github::RateInfo lowNoReset{5000, 10, 4990, ""};
  github::RateInfo unknown{};

  struct Case {
    const char* name;
    base::SysTime last;
    std::int64_t hours;
    bool running, token;
    github::RateInfo rate;
    ScheduleDecision want;
  };
  std::vector<Case> cases = {
      {"off", at("2025-03-01T00:00:00Z"), 0, false, true, plenty, {false, never}},
      {"no token", at("2025-03-01T00:00:00Z"), 6, false, false, plenty, {false, never}},
      {"never refreshed: right after start-up", never, 6, false, true, unknown, {true, now}},
      {"interval passed", at("2025-03-10T05:59:59Z"), 6, false, true, plenty, {true, now}},
      {"interval just reached", at("2025-03-10T06:00:00Z"), 6, false, true, plenty, {true, now}},
      {"within the interval", at("2025-03-10T11:00:00Z"), 6, false, true, plenty, {false, at("2025-03-10T17:00:00Z")}},
      {"hourly", at("2025-03-10T11:30:00Z"), 1, false, true, plenty, {false, at("2025-03-10T12:30:00Z")}},
      {"daily", at("2025-03-09T13:00:00Z"), 24, false, true, plenty, {false, at("2025-03-10T13:00:00Z")}},
      {"restart with an old last refresh", at("2025-02-01T00:00:00Z"), 12, false, true, unknown, {true, now}},
      {"a run is going", at("2025-03-10T01:00:00Z"), 6, true, true, plenty, {false, now}},
      {"low quota waits for the reset", at("2025-03-10T01:00:00Z"), 6, false, true, low,
       {false, at("2025-03-10T12:30:00Z")}},
      {"a tenth left is enough", at("2025-03-10T01:00:00Z"), 6, false, true, tenth, {true, now}},
      {"low quota, due later than the reset", at("2025-03-10T11:00:00Z"), 3, false, true, low,
       {false, at("2025-03-10T14:00:00Z")}},
      {"low quota whose reset has passed", at("2025-03-10T01:00:00Z"), 6, false, true, lowPastReset, {true, now}},
      {"low quota without a reset time", at("2025-03-10T01:00:00Z"), 6, false, true, lowNoReset, {true, now}},
      {"low quota right after start-up", never, 6, false, true, low, {false, at("2025-03-10T12:30:00Z")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleDecision d = decideSchedule({now, c.last, c.hours, c.running, c.token, c.rate});
    EXPECT_EQ(d.start, c.want.start);
    EXPECT_EQ(base::formatRFC3339OrEmpty(d.next), base::formatRFC3339OrEmpty(c.want.next));
  }
}

class SchedulerTest : public testsupport::ManagerFixture {
 protected:
  // A clock the test moves by hand.
  base::SysTime now = Scheduler::systemNow();
  Scheduler::Clock clock() {
    return [this] { return now; };
  }
  // Waits until n runs have sent their summary.
  bool waitRuns(size_t n) {
    for (int i = 0; i < 2000 && events.ofType("refresh-done").size() < n; ++i) std::this_thread::sleep_for(5ms);
    return events.ofType("refresh-done").size() >= n;
  }
};

TEST_F(SchedulerTest, StartsAutomaticRunsWhenDue) {
  gh.star("acme/rel");
  gh.setReleases("acme/rel", {release("acme/rel", rel("v1.0"))});
  Manager& m = make();
  Scheduler sched(settings, m, log(), clock());

  // Nothing finished yet: due at once.
  ASSERT_TRUE(sched.Tick().start);
  ASSERT_TRUE(waitRuns(1));
  Summary first = lastSummary();
  EXPECT_TRUE(first.Automatic);
  EXPECT_TRUE(m.Progress().Automatic);
  EXPECT_EQ(logged("自动检查开始"), 1);
  const base::SysTime ended = m.LastRefresh();
  EXPECT_EQ(sched.NextAt(), ended + 6h);

  // Within the interval nothing starts; past it the next run does.
  now = ended + 5h;
  EXPECT_FALSE(sched.Tick().start);
  EXPECT_EQ(logged("自动检查开始"), 1);
  now = ended + 6h + 1s;
  ASSERT_TRUE(sched.Tick().start);
  ASSERT_TRUE(waitRuns(2));
  EXPECT_EQ(logged("自动检查开始"), 2);

  // A run the user starts is not automatic.
  ASSERT_TRUE(m.Refresh(false));
  EXPECT_FALSE(lastSummary().Automatic);
  EXPECT_FALSE(m.Progress().Automatic);

  // Turned off: nothing is planned.
  config::Config off = *settings->Current();
  off.AutoRefreshHours = 0;
  ASSERT_TRUE(settings->Update([&](config::Config& c) -> base::Result<void> {
    c = off;
    return {};
  }));
  now += 48h;
  EXPECT_FALSE(sched.Tick().start);
  EXPECT_EQ(sched.NextAt(), base::SysTime{});
}

// The end of the last run is kept in the state file, so a restart waits out the interval.
TEST_F(SchedulerTest, LastRefreshSurvivesARestart) {
  gh.star("acme/rel");
  gh.setReleases("acme/rel", {release("acme/rel", rel("v1.0"))});
  Manager& m = make();
  ASSERT_TRUE(m.Refresh(false));
  const base::SysTime ended = m.LastRefresh();
  ASSERT_TRUE(store->Flush());
  mgr.reset();

  auto reopened = store::Store::Open(store->path(), {});
  ASSERT_TRUE(reopened);
  const auto text = [](base::SysTime t) { return base::formatRFC3339OrEmpty(t); };
  EXPECT_EQ(text((*reopened)->LastRefresh()), text(ended));
  store = std::move(*reopened);
  Manager& again = make();
  EXPECT_EQ(text(again.LastRefresh()), text(ended));
  Scheduler sched(settings, again, log(), clock());
  now = ended + 2h;
  EXPECT_FALSE(sched.Tick().start);
  EXPECT_EQ(text(sched.NextAt()), text(ended + 6h));
  now = ended + 6h + 2s;
  EXPECT_TRUE(sched.Tick().start);
}

}  // namespace
}  // namespace starloom::manager
