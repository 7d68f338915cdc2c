// A refresh engine against the fake GitHub on loopback, with a store in a temporary folder and
// everything it emitted and logged kept for the test to read.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "manager/manager.h"
#include "server/events.h"
#include "support/fake_github.h"
#include "support/tempdir.h"

namespace starloom::testsupport {

// Every event the engine emitted, in order.
class Events {
 public:
  // The engine's reports, as the page receives them.
  manager::Observer sink();
  std::vector<server::Event> all() const;
  std::vector<server::Event> ofType(std::string_view type) const;
  std::vector<std::string> types() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<server::Event> list_;
};

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  base::LogFn log();
  std::vector<std::string> logLines();
  // Log lines that start with prefix.
  int logged(std::string_view prefix);

  // Token set, the fake as the API base, direct connections.
  config::Config cfg(std::int64_t concurrency = 8, std::int64_t recent = 3);
  manager::Manager& make(config::Config c,
                         std::chrono::milliseconds requestTimeout = manager::Manager::RequestTimeout,
                         std::size_t batchFrom = manager::Manager::BatchFrom);
  manager::Manager& make() { return make(cfg()); }

  nlohmann::json release(std::string_view repo, FakeGitHub::ReleaseDef def) { return gh.makeRelease(repo, def); }
  // A published release with a Windows zip and a Linux tarball.
  FakeGitHub::ReleaseDef rel(std::string tag, std::string published = "2024-01-01T00:00:00Z");
  nlohmann::json commit(std::string_view repo, std::string sha, std::string date = "2024-03-01T00:00:00Z");

  // A run while the quota is still spent: nothing is sent, and it ends at once with one
  // "error" event of the words msg.
  void expectQuotaStillSpent(manager::Manager& m, const std::string& msg);

  // The summary of the last "refresh-done" event.
  manager::Summary lastSummary();

  testing::TempDir tmp;
  FakeGitHub gh;
  std::unique_ptr<store::Store> store;
  Events events;
  std::mutex logMu;
  std::vector<std::string> logs;  // guarded by logMu
  std::shared_ptr<config::Settings> settings;  // the latest make's
  // Last, so that it is destroyed first: its destructor ends a run still logging and reporting.
  std::unique_ptr<manager::Manager> mgr;
};

}  // namespace starloom::testsupport
