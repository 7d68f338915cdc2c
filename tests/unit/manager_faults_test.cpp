// The refresh engine while the service misbehaves: broken replies of every kind in one run of
// a few dozen repositories, each landing on its own repository, and a quota answer late in the
// run that stops it once.
#include "manager/manager.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_github.h"
#include "support/settings.h"
#include "support/manager_fixture.h"
#include "support/process.h"

namespace starloom::manager {
namespace {

using testsupport::FakeGitHub;
using server::Event;
using Kind = FakeGitHub::Fault::Kind;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class ManagerFaults : public testsupport::ManagerFixture {};

TEST_F(ManagerFaults, BrokenRepliesStayWithTheirRepositoryAndQuotaStopsTheRunOnce) {
  constexpr int repos = 40;
  constexpr int workers = 4;
  // The client's overall limit per request, short enough for a stalled body to be given up
  // quickly and long enough for the slow body that completes.
  constexpr auto limit = 1500ms;
  gh.populate(repos);
  Manager& m = make(cfg(workers), limit);
  ASSERT_TRUE(m.Refresh(false));
  ASSERT_EQ(lastSummary().Failed, 0);
  // The order the next run hands repositories to the workers in.
  const std::vector<store::RepoState> order = store->Snapshot();
  ASSERT_EQ(order.size(), static_cast<size_t>(repos));
  std::map<std::string, store::RepoState> before;
  for (const auto& r : order) before[r.FullName] = r;

  // The body that completes comes in dozens of pieces yet well inside the limit, even on a
  // loaded machine under a sanitizer.
  auto trickle = [](std::size_t stallAt, std::chrono::milliseconds gap) {
    FakeGitHub::Fault f = FakeGitHub::fault("", Kind::Trickle);
    f.chunk = 256;
    f.gap = gap;
    f.stallAt = stallAt;
    f.stall = 60s;  // ends when the fake shuts down
    return f;
  };
  auto truncated = [] {
    FakeGitHub::Fault f = FakeGitHub::fault("", Kind::Truncate);
    f.cut = 40;
    return f;
  };
  struct Case {
    const char* name;
    FakeGitHub::Fault fault;  // its path is set to the repository's release list
    std::string error;        // what lastError starts with; "" = checked normally
    std::string detail = "";  // and what it contains
  };
  std::vector<Case> cases = {
      // First, so that it is in flight from the start.
      {"body stalls past the client's limit", trickle(512, 20ms), "网络请求失败: ", "context deadline exceeded"},
      {"server error", FakeGitHub::fault("", 500, "boom"), "GitHub 返回状态 500: boom"},
#ifndef _WIN32  // the fake finds the connection to cut in the system's table of open sockets
      // libcurl sends the request again once when a reused connection dies without a word.
      {"connection closed without a reply", FakeGitHub::fault("", Kind::Reset, -1), "网络请求失败: ", "Empty reply"},
#endif
      {"body shorter than its Content-Length", truncated(), "网络请求失败: ", "transfer closed"},
      {"complete reply with JSON cut short", FakeGitHub::fault("", 200, R"([{"tag_name":"v9.9","assets":[{"na)"),
       "解析响应失败: "},
      {"bad gateway without a body", FakeGitHub::fault("", 502, ""), "GitHub 返回状态 502"},
      {"slow body within the limit", trickle(SIZE_MAX, 3ms), ""},
  };
  // Spread over the front of the order, with healthy repositories in between.
  std::vector<std::string> affected;
  int failing = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    const std::string& repo = order[2 * i].FullName;
    affected.push_back(repo);
    c.fault.path = "/repos/" + repo + "/releases";
    gh.inject(c.fault);
    failing += !c.error.empty();
  }
  // The slow reply carries a new release, so it must arrive whole to be recorded.
  const std::string& slow = affected.back();
  gh.pushRelease(slow, release(slow, rel("v2.0", "2024-06-01T00:00:00Z")));

  auto outcomesRecorded = [&] {
    for (size_t i = 0; i < cases.size(); ++i) {
      auto r = store->Get(affected[i]);
      if (cases[i].error.empty() ? r->LatestTag != "v2.0" : r->LastError.empty()) return false;
    }
    return true;
  };
  // Late in the run the quota is spent. Its answers wait until every broken reply has been dealt
  // with, so that none of them is abandoned by the abort. The latency keeps those answers well
  // after the stall began, so that they do not run into the client's limit themselves.
  constexpr int healthyFirst = 20;
  FakeGitHub::Fault quota = FakeGitHub::quotaSpent("/repos/*", -1);
  quota.after = healthyFirst;
  // Nothing is sent before the quota's reset, so it comes soon for the next run.
  const auto resetAt = std::chrono::system_clock::now() + 3s;
  quota.headers.emplace_back(
      "x-ratelimit-reset",
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(resetAt.time_since_epoch()).count()));
  quota.hold = [&] { testing::eventually(outcomesRecorded, 10s); };
  gh.inject(quota);
  gh.setLatency(60ms);
  gh.clearLog();
  events.clear();
  logs.clear();

  ASSERT_TRUE(m.Refresh(false));
  // Requests the abort abandoned may still be in the fake.
  ASSERT_TRUE(testing::eventually([&] { return gh.inFlight() == 0; }, 5s));

  // The run ended normally, once, and said why.
  ASSERT_FALSE(events.all().empty());
  EXPECT_EQ(events.types().back(), "refresh-done");
  EXPECT_EQ(events.ofType("refresh-done").size(), 1u);
  auto errors = events.ofType("error");
  ASSERT_EQ(errors.size(), 1u);
  std::string quotaText = (*errors[0].Data)["message"];
  EXPECT_THAT(quotaText, StartsWith("GitHub API 配额已耗尽（0/5000）"));
  EXPECT_EQ(logged("配额耗尽，中止本轮刷新: "), 1);
  Summary s = lastSummary();
  EXPECT_TRUE(s.Aborted);
  EXPECT_EQ(s.Message, quotaText);
  EXPECT_EQ(s.Total, repos);
  EXPECT_EQ(s.Updated, 1);
  EXPECT_FALSE(m.Refreshing());

  // Every broken reply is its own repository's error; the tracked data stays.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto rec = *store->Get(affected[i]);
    const auto& old = before[affected[i]];
    EXPECT_FALSE(gh.requests("/repos/" + affected[i] + "/releases").empty());
    if (c.error.empty()) {
      EXPECT_EQ(rec.LastError, "");
      EXPECT_EQ(rec.LatestTag, "v2.0");
      EXPECT_EQ(rec.SeenTag, old.SeenTag);
      EXPECT_TRUE(rec.HasUpdate);
      continue;
    }
    EXPECT_THAT(rec.LastError, StartsWith(c.error));
    EXPECT_THAT(rec.LastError, HasSubstr(c.detail));
    EXPECT_NE(rec.CheckedAt, "");
    EXPECT_EQ(rec.TrackMode, old.TrackMode);
    EXPECT_EQ(rec.LatestTag, old.LatestTag);
    EXPECT_EQ(rec.ETag, old.ETag);
    EXPECT_EQ(rec.Assets, old.Assets);
    EXPECT_EQ(rec.Releases, old.Releases);
    EXPECT_FALSE(rec.HasUpdate);
    EXPECT_EQ(logged("检查 " + affected[i] + " 失败: "), 1);
  }
  EXPECT_EQ(logged("检查 "), failing) << "one log line per broken reply, none for the quota";

  // Every other repository was checked normally or not at all, and kept what it had.
  std::set<std::string> requested;
  int quotaAnswers = 0;
  for (const auto& r : gh.requests("/repos/")) {
    requested.insert(r.path);
    quotaAnswers += r.status == 403;
  }
  int unchanged = 0;
  for (const auto& r : store->Snapshot()) {
    if (std::find(affected.begin(), affected.end(), r.FullName) != affected.end()) continue;
    SCOPED_TRACE(r.FullName);
    EXPECT_EQ(r.LastError, "") << "quota answers are not recorded";
    EXPECT_EQ(r.LatestTag, before[r.FullName].LatestTag);
    EXPECT_EQ(r.ETag, before[r.FullName].ETag);
    EXPECT_EQ(r.Assets, before[r.FullName].Assets);
    ++unchanged;
  }
  EXPECT_EQ(unchanged, repos - static_cast<int>(affected.size()));

  // The quota stopped the run: the checks in flight that got its answer count as failed,
  // and the rest of the list was never asked for.
  const std::int64_t quotaFailures = s.Failed - failing;
  EXPECT_GE(quotaFailures, 1);
  EXPECT_LE(quotaFailures, workers);
  EXPECT_GE(quotaAnswers, quotaFailures);
  EXPECT_LT(requested.size(), static_cast<size_t>(repos));
  EXPECT_LT(m.Progress().Done, repos);

  // Against a healthy service, once the quota is back, the next run clears every error and
  // loses nothing.
  std::this_thread::sleep_until(resetAt + 1100ms);
  gh.clearFaults();
  gh.setLatency(0ms);
  gh.clearLog();
  events.clear();
  auto again = m.Refresh(false);
  ASSERT_TRUE(again) << again.error().text;
  s = lastSummary();
  EXPECT_FALSE(s.Aborted);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.Message, "刷新完成");
  EXPECT_TRUE(events.ofType("error").empty());
  EXPECT_EQ(gh.requests("/repos/").size(), static_cast<size_t>(repos));
  for (const auto& r : store->Snapshot()) {
    SCOPED_TRACE(r.FullName);
    EXPECT_EQ(r.LastError, "");
    EXPECT_EQ(r.LatestTag, r.FullName == slow ? "v2.0" : before[r.FullName].LatestTag);
    EXPECT_EQ(r.TrackMode, "release");
  }
}

TEST_F(ManagerFaults, SlowDownRefusalsPauseTheRunWhichThenChecksEverything) {
  constexpr int repos = 30;
  gh.populate(repos);
  gh.setLatency(20ms);
  Manager& m = make(cfg(4));
  // Mid-run, GitHub refuses twice: a 403 with its secondary-limit message and a 429, each asking
  // for a second's pause.
  FakeGitHub::Fault first = FakeGitHub::secondaryLimit("/repos/*", 403, 1);
  first.after = 5;
  FakeGitHub::Fault second = FakeGitHub::secondaryLimit("/repos/*", 429, 1);
  second.after = 20;
  gh.inject(first);
  gh.inject(second);
  ASSERT_TRUE(m.Refresh(false));

  Summary s = lastSummary();
  EXPECT_FALSE(s.Aborted);
  EXPECT_EQ(s.Message, "刷新完成");
  EXPECT_EQ(s.Total, repos);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_GE(s.DurationMs, 1000);
  EXPECT_TRUE(events.ofType("error").empty()) << "a slow-down is no quota exhaustion";
  auto slow = events.ofType("slow-down");
  ASSERT_FALSE(slow.empty());
  EXPECT_EQ((*slow[0].Data)["message"], "GitHub 要求放慢请求，1 秒后继续");
  EXPECT_EQ(logged("GitHub 要求放慢请求，1 秒后继续"), static_cast<int>(slow.size()));
  // Every repository checked; the refused requests were sent again, none within the pause.
  int refused = 0, answered = 0;
  for (const auto& r : gh.requests("/repos/")) {
    refused += r.status == 403 || r.status == 429;
    answered += r.status == 200;
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(answered, repos);
  for (const auto& r : store->Snapshot()) {
    EXPECT_EQ(r.LastError, "") << r.FullName;
    EXPECT_EQ(r.LatestTag, "v1.0.0") << r.FullName;
  }
  EXPECT_TRUE(gh.requestsInsideWait().empty());
}

TEST_F(ManagerFaults, ARefusalWithoutRetryAfterHoldsEverythingForAMinute) {
  gh.populate(12);
  gh.setLatency(20ms);
  Manager& m = make(cfg(4));
  FakeGitHub::Fault refusal = FakeGitHub::secondaryLimit("/repos/*", 429);
  refusal.after = 3;
  gh.inject(refusal);
  std::thread run([&] { EXPECT_TRUE(m.Refresh(false)); });
  ASSERT_TRUE(testing::eventually([&] { return !events.ofType("slow-down").empty(); }, 10s));
  EXPECT_EQ((*events.ofType("slow-down")[0].Data)["seconds"], 60);
  // The requests in flight when the refusal came may still land; then nothing more is sent.
  ASSERT_TRUE(testing::eventually([&] { return gh.inFlight() == 0; }, 5s));
  std::this_thread::sleep_for(300ms);
  const auto sent = gh.requests().size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(gh.requests().size(), sent);
  EXPECT_TRUE(m.Refreshing());
  // The user may still give up waiting.
  m.Cancel();
  run.join();
  EXPECT_EQ(lastSummary().Message, "刷新已取消");
  EXPECT_TRUE(events.ofType("error").empty());
  EXPECT_TRUE(gh.requestsInsideWait().empty());
}

// The shell destroys the manager on the way out while a refresh may still be closing on its
// own task; the manager must outlive every use the run makes of it.
TEST_F(ManagerFaults, DestroyingTheManagerWaitsUntilTheRunHasLetGo) {
  gh.populate(3);
  std::mutex mu;
  std::condition_variable cv;
  bool inDone = false, release = false;
  auto sink = [&](const Event& e) {
    if (e.Type != "refresh-done") return;
    std::unique_lock lock(mu);
    inDone = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto m = std::make_unique<Manager>(testsupport::memorySettings(cfg()), *store, server::pageEvents(sink), log());
  std::thread run([&] { EXPECT_TRUE(m->Refresh(false)); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inDone; }));
  }
  EXPECT_FALSE(m->Refreshing()) << "the run is closing";
  std::atomic<bool> destroyed{false};
  std::thread shell([&] {
    m.reset();
    destroyed = true;
  });
  // The run still holds the manager: it is sending its last event and will log after it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(destroyed.load());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  run.join();
  shell.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(logged("刷新结束: "), 1);
}

}  // namespace
}  // namespace starloom::manager
