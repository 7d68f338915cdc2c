// The server under load: 100 API clients and 20 event-stream readers at once while 5
// downloads run, a real refresh goes through the fake GitHub, and a steady sequence of events
// goes out. No request may fail, and every reader that keeps up must see every event in order.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <atomic>
#include <mutex>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/events.h"
#include "download/downloader.h"
#include "manager/manager.h"
#include "net/http.h"
#include "store/store.h"
#include "support/fake_github.h"
#include "support/settings.h"
#include "support/file_server.h"
#include "support/live_server.h"
#include "support/process.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
using namespace starloom;
using nlohmann::json;
using testsupport::EventStream;
using testsupport::FakeGitHub;
using testsupport::FileServer;
using testsupport::LiveServer;
using testsupport::Reply;

namespace {

// Every sender goes through here, so that the order the hub got the events in is known: the
// order each reader must see them in.
class Broadcasts {
 public:
  void attach(server::Hub* hub) {
    std::lock_guard lock(mu_);
    hub_ = hub;
  }
  void operator()(const server::Event& e) {
    std::lock_guard lock(mu_);
    if (hub_ == nullptr) return;
    json j = e;
    sent_.push_back(j.dump());
    events_.push_back(std::move(j));
    hub_->Broadcast(e);
  }
  // The wire texts, in order.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The events sent so far that satisfy pred.
  std::vector<json> where(const std::function<bool(const json&)>& pred) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : events_) {
      if (pred(e)) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  server::Hub* hub_ = nullptr;     // guarded by mu_
  std::vector<std::string> sent_;  // guarded by mu_
  std::vector<json> events_;       // guarded by mu_; sent_ parsed
};

bool fromRefresh(const json& e) {
  auto t = e["type"];
  return t == "progress" || t == "state-changed" || t == "refresh-done" || t == "error";
}

}  // namespace

TEST(ServerLoad, ManyClientsStreamsAndDownloadsTogether) {
  constexpr int apiClients = 100;
  constexpr int streams = 20;
  constexpr int downloads = 5;
  constexpr int sequence = 200;
  constexpr int refreshed = 100;

  starloom::testing::TempDir tmp;
  FileServer files;
  auto st = store::Store::Open(tmp.path() / "state.json", base::LogFn{});
  ASSERT_TRUE(st);
  std::vector<store::RepoMeta> metas;
  for (int i = 0; i < downloads; ++i) metas.push_back({.FullName = "owner/repo" + std::to_string(i)});
  (*st)->SyncStarred(metas);
  for (int i = 0; i < downloads; ++i) {
    std::string name = "tool-" + std::to_string(i) + "-setup-x64.exe";
    // 8 MiB each, paced so that the downloads last through the load.
    files.serve("/" + name, Reply{.generated = 8 << 20, .pace = 4ms});
    (*st)->Mutate(metas[static_cast<size_t>(i)].FullName, [&](store::RepoState& r) {
      r.LatestTag = "v1";
      r.Assets.push_back({name, 8 << 20, files.url("/" + name), "application/octet-stream"});
    });
  }

  // The starred repositories behind the refresh: the downloads' ones and a hundred more, each
  // answered after a delay so that the run lasts through the load.
  FakeGitHub gh;
  for (const auto& m : metas) gh.star(m.FullName);
  gh.populate(refreshed);
  gh.setLatency(25ms);
  config::Config cfg = config::Config::Defaults();
  cfg.Token = "ghp_load";
  cfg.APIBase = gh.baseURL();
  cfg.ProxyMode = config::ProxyNone;

  Broadcasts broadcasts;
  download::Options o;
  cfg.DownloadDir = (tmp.path() / "dl").string();
  auto settings = testsupport::memorySettings(cfg);
  o.settings = settings;
  o.retryPause = 10ms;
  o.emit = [&broadcasts](const download::Task& t) { broadcasts(server::downloadEvent(t)); };
  auto downloader = std::make_unique<download::Downloader>(std::move(o));
  manager::Manager mgr(settings, **st, server::pageEvents(std::ref(broadcasts)), base::LogFn{});
  server::Options so;
  so.Settings = settings;
  so.Store = st->get();
  so.Downloader = downloader.get();
  so.Manager = &mgr;
  so.HostPlatform = "windows-x64";  // the stored files are Windows installers
  LiveServer ls(std::move(so));
  broadcasts.attach(&ls.hub());

  // One at a time: twenty connections from one address all still sending their request heads
  // pass the server's cap on waiting connections, which closes the longest-waiting (a page's
  // event stream would reconnect; these do not).
  std::vector<std::unique_ptr<EventStream>> readers;
  for (size_t i = 0; i < static_cast<size_t>(streams); ++i) {
    readers.push_back(std::make_unique<EventStream>(ls.port(), ls.token()));
    for (int k = 0; k < 1000 && ls.hub().Clients() <= i; ++k) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ls.hub().Clients(), i + 1);
  }

  std::vector<std::string> ids;
  {
    auto c = ls.client();
    for (int i = 0; i < downloads; ++i) {
      auto r = c->Post("/api/download", ls.authed(), json{{"repo", metas[static_cast<size_t>(i)].FullName}}.dump(),
                       "application/json");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      auto j = json::parse(r->body);
      ASSERT_EQ(j["ok"], true) << r->body;
      ids.push_back(j["task"]["id"].get<std::string>());
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> requests{0}, failures{0};
  std::mutex failMu;
  std::vector<std::string> failed;
  std::vector<std::thread> clients;
  const char* paths[] = {"/api/ping", "/api/downloads", "/api/heartbeat", "/api/state", "/", "/app.js", "/style.css"};
  for (int i = 0; i < apiClients; ++i) {
    clients.emplace_back([&, i] {
      auto c = ls.client();
      c->set_read_timeout(30s);
      for (int k = 0; !stop || k < 5; ++k) {
        const char* p = paths[static_cast<size_t>(i + k) % std::size(paths)];
        auto r = c->Get(p, ls.authed());
        // The server closes the longest-waiting of too many idle connections from one address;
        // a request that met such a close on a reused connection is sent again, as browsers do.
        if (!r && (r.error() == httplib::Error::Read || r.error() == httplib::Error::Write)) r = c->Get(p, ls.authed());
        requests++;
        if (!r || r->status != 200) {
          failures++;
          std::lock_guard lock(failMu);
          failed.push_back(std::string(p) + " " + (r ? std::to_string(r->status) : httplib::to_string(r.error())));
        }
      }
    });
  }
  // The refresh takes the road of the page's button.
  {
    auto c = ls.client();
    auto r = c->Post("/api/refresh", ls.authed(), "{}", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // A numbered sequence at a pace the readers can follow.
  for (int n = 0; n < sequence; ++n) {
    broadcasts(server::Event{"seq", json{{"n", n}}});
    std::this_thread::sleep_for(5ms);
  }
  auto refreshDone = [&] {
    return broadcasts.where([](const json& e) { return e["type"] == "refresh-done"; });
  };
  EXPECT_TRUE(starloom::testing::eventually([&] { return !refreshDone().empty(); }, 30s));
  stop = true;
  for (auto& t : clients) t.join();

  // Downloads may end after the rest; their last events are part of what the readers must see.
  for (const auto& id : ids) {
    EXPECT_TRUE(starloom::testing::eventually(
        [&] {
          return !broadcasts.where([&](const json& e) {
                   return e["type"] == "download" && e["data"]["id"] == id && e["data"]["status"] == "done";
                 }).empty();
        },
        30s))
        << id;
  }
  for (const auto& t : downloader->List()) EXPECT_EQ(t.Status, "done") << t.ID << " " << t.Error;
  auto finished = refreshDone();
  std::printf("%d API requests by %d clients, %d event streams, %d downloads, a refresh of %d repositories (%lld ms), "
              "%zu events\n",
              requests.load(), apiClients, streams, downloads, refreshed + downloads,
              finished.empty() ? -1LL : finished[0]["data"]["summary"]["durationMs"].get<long long>(),
              broadcasts.sent().size());
  EXPECT_EQ(failures.load(), 0) << (failed.empty() ? "" : failed.front());
  EXPECT_GE(requests.load(), apiClients * 5);

  // The refresh ran through in full while the load went on.
  auto done = refreshDone();
  ASSERT_EQ(done.size(), 1u);
  auto summary = done[0]["data"]["summary"];
  EXPECT_EQ(summary["total"], refreshed + downloads);
  EXPECT_EQ(summary["failed"], 0);
  EXPECT_EQ(summary["aborted"], false) << summary["message"];
  auto refresh = broadcasts.where(fromRefresh);
  ASSERT_GE(refresh.size(), 6u);
  EXPECT_EQ(refresh.front()["type"], "progress");
  EXPECT_EQ(refresh.front()["data"]["phase"], "starred");
  EXPECT_EQ(refresh.back()["type"], "refresh-done");
  int stateChanged = 0;
  for (const auto& e : refresh) stateChanged += e["type"] == "state-changed";
  EXPECT_EQ(stateChanged, 1) << "one per change of the list";
  int lastDone = 0;
  for (const auto& e : refresh) {
    if (e["type"] == "progress") lastDone = std::max(lastDone, e["data"]["done"].get<int>());
  }
  EXPECT_EQ(lastDone, refreshed + downloads) << "the last check is reported";
  for (const auto& r : st->get()->Snapshot()) EXPECT_NE(r.CheckedAt, "") << r.FullName;

  // Every reader saw every event, in the order the hub got them: the sequence, the downloads'
  // progress and the refresh's.
  const std::vector<std::string> sent = broadcasts.sent();
  for (int i = 0; i < streams; ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    auto& r = *readers[static_cast<size_t>(i)];
    EXPECT_TRUE(r.waitEvents(sent.size(), 10s));
    auto got = r.events();
    ASSERT_EQ(got.size(), sent.size()) << "an event was lost";
    for (size_t k = 0; k < sent.size(); ++k) ASSERT_EQ(got[k], sent[k]) << "event " << k << " lost or out of order";
  }
  readers.clear();
  ls.close();
}
