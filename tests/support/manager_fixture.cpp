#include "support/manager_fixture.h"

#include "support/settings.h"

namespace starloom::testsupport {

using server::Event;
using nlohmann::json;

manager::Observer Events::sink() {
  return server::pageEvents([this](const Event& e) {
    std::lock_guard lock(mu_);
    list_.push_back(e);
  });
}

std::vector<Event> Events::all() const {
  std::lock_guard lock(mu_);
  return list_;
}

std::vector<Event> Events::ofType(std::string_view type) const {
  std::vector<Event> out;
  for (auto& e : all())
    if (e.Type == type) out.push_back(e);
  return out;
}

std::vector<std::string> Events::types() const {
  std::vector<std::string> out;
  for (auto& e : all()) out.push_back(e.Type);
  return out;
}

void Events::clear() {
  std::lock_guard lock(mu_);
  list_.clear();
}

void ManagerFixture::SetUp() {
  auto st = store::Store::Open(tmp.path() / "state.json", log());
  ASSERT_TRUE(st);
  store = std::move(*st);
}

base::LogFn ManagerFixture::log() {
  return base::LogFn([this](std::string_view m) {
    std::lock_guard lock(logMu);
    logs.emplace_back(m);
  });
}

std::vector<std::string> ManagerFixture::logLines() {
  std::lock_guard lock(logMu);
  return logs;
}

int ManagerFixture::logged(std::string_view prefix) {
  int n = 0;
  for (auto& l : logLines()) n += l.starts_with(prefix);
  return n;
}

config::Config ManagerFixture::cfg(std::int64_t concurrency, std::int64_t recent) {
  config::Config c = config::Config::Defaults();
  c.Token = "ghp_test";
  c.APIBase = gh.baseURL();
  c.ProxyMode = config::ProxyNone;
  c.Concurrency = concurrency;
  c.RecentCount = recent;
  return c;
}

manager::Manager& ManagerFixture::make(config::Config c, std::chrono::milliseconds requestTimeout,
                                       std::size_t batchFrom) {
  mgr.reset();
  settings = memorySettings(std::move(c));
  mgr = std::make_unique<manager::Manager>(settings, *store, events.sink(), log(), requestTimeout, batchFrom);
  return *mgr;
}

void ManagerFixture::expectQuotaStillSpent(manager::Manager& m, const std::string& msg) {
  // Abandoned requests are logged when the fake answers them, which on a busy machine can be
  // after the run has ended.
  ASSERT_TRUE(testing::eventually([&] { return gh.inFlight() == 0; }, std::chrono::seconds(10)));
  gh.clearLog();
  events.clear();
  ASSERT_FALSE(m.Refresh(false));
  EXPECT_TRUE(gh.requests().empty());
  ASSERT_EQ(events.ofType("error").size(), 1u);
  EXPECT_EQ((*events.ofType("error")[0].Data)["message"], msg);
}

FakeGitHub::ReleaseDef ManagerFixture::rel(std::string tag, std::string published) {
  FakeGitHub::ReleaseDef s;
  s.tag = std::move(tag);
  s.publishedAt = published;
  s.createdAt = published;
  s.assets = {{"tool-" + s.tag + "-windows-amd64.zip", 1000}, {"tool-" + s.tag + "-linux-amd64.tar.gz", 2000}};
  return s;
}

json ManagerFixture::commit(std::string_view repo, std::string sha, std::string date) {
  return gh.makeCommit(repo, sha, "  Update README.md  \n", "Reader", date);
}

manager::Summary ManagerFixture::lastSummary() {
  auto done = events.ofType("refresh-done");
  EXPECT_FALSE(done.empty());
  manager::Summary s;
  if (done.empty()) return s;
  const json& j = (*done.back().Data)["summary"];
  s.Total = j["total"];
  s.Updated = j["updated"];
  s.Failed = j["failed"];
  s.NoRelease = j["noRelease"];
  s.DurationMs = j["durationMs"];
  s.Aborted = j["aborted"];
  s.Message = j["message"];
  s.Automatic = j["automatic"];
  s.News = j["news"].get<std::vector<std::string>>();
  return s;
}

}  // namespace starloom::testsupport
