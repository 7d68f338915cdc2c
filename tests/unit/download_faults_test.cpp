// Downloads whose server goes away in the middle of a transfer: every attempt is made, the
// task ends failed with the cause, and the folder is left as it was found.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/downloader.h"
#include "net/http.h"
#include "support/file_server.h"
#include "support/settings.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace starloom;
using download::Task;
using testsupport::FileServer;
using testsupport::Reply;

namespace {

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

struct Rig {
  Rig() {
    download::Options o;
    o.settings = testsupport::downloadSettings(dir().string());
    o.retryPause = 20ms;
    o.logf = base::LogFn([this](std::string_view l) {
      std::lock_guard lock(mu);
      logs.emplace_back(l);
    });
    d = std::make_unique<download::Downloader>(std::move(o));
  }
  fs::path dir() const { return tmp.path() / "dl"; }
  std::optional<Task> find(const std::string& id) const {
    for (auto& t : d->List()) {
      if (t.ID == id) return t;
    }
    return std::nullopt;
  }
  Task waitFor(const std::string& id, const std::function<bool(const Task&)>& pred, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto t = find(id);
      if ((t && pred(*t)) || std::chrono::steady_clock::now() > end) return t.value_or(Task{});
      std::this_thread::sleep_for(5ms);
    }
  }

  starloom::testing::TempDir tmp;
  std::mutex mu;
  std::vector<std::string> logs;  // guarded by mu
  std::unique_ptr<download::Downloader> d;
};

}  // namespace

TEST(DownloadFaults, ServerCuttingEveryAttemptShortFailsAndLeavesNoFile) {
  Rig rig;
  FileServer server;
  server.serve("/big.bin", Reply{.cutAfter = 3 << 20, .generated = 16 << 20});
  auto t = rig.d->Start("o/r", server.url("/big.bin"), "big.bin");
  ASSERT_TRUE(t) << t.error().text;
  Task end = rig.waitFor(t->ID, [](const Task& x) { return x.finished(); });
  EXPECT_EQ(end.Status, "failed");
  // The first attempt brought bytes; three more in a row that bring none end it.
  EXPECT_EQ(end.Attempt, 4);
  EXPECT_FALSE(end.Error.empty());
  EXPECT_EQ(server.hits("/big.bin").size(), 4u);
  EXPECT_TRUE(listDir(rig.dir()).empty()) << "partial files are removed";
  EXPECT_EQ(rig.d->Active(), 0);
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.logs.size(), 4u);
}

TEST(DownloadFaults, ServerDyingMidTransferIsRetriedThenCleanedUp) {
  Rig rig;
  auto server = std::make_unique<FileServer>();
  const std::string url = server->url("/big.bin");
  server->serve("/big.bin", Reply{.holdAfter = 2 << 20, .generated = 64 << 20});
  auto t = rig.d->Start("o/r", url, "big.bin");
  ASSERT_TRUE(t) << t.error().text;
  // Part of the file has arrived and sits on disk; then the server goes away for good.
  Task mid = rig.waitFor(t->ID, [](const Task& x) { return x.Downloaded >= (2 << 20) || x.finished(); });
  ASSERT_EQ(mid.Status, "downloading");
  EXPECT_FALSE(listDir(rig.dir()).empty());
  server.reset();
  Task end = rig.waitFor(t->ID, [](const Task& x) { return x.finished(); });
  EXPECT_EQ(end.Status, "failed");
  EXPECT_EQ(end.Attempt, 4) << "the later attempts meet a closed port";
  EXPECT_FALSE(end.Error.empty());
  EXPECT_TRUE(listDir(rig.dir()).empty()) << "partial files are removed";

  // Nothing of that run is stuck: a new download to a live server goes through.
  FileServer again;
  again.serve("/small.bin", Reply{.body = std::string(1000, 'x')});
  auto t2 = rig.d->Start("o/r", again.url("/small.bin"), "small.bin");
  ASSERT_TRUE(t2);
  Task done = rig.waitFor(t2->ID, [](const Task& x) { return x.finished(); });
  EXPECT_EQ(done.Status, "done") << done.Error;
  EXPECT_EQ(listDir(rig.dir()), std::vector<std::string>{"small.bin"});
}
