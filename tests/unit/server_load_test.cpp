// The server under load: 100 API clients and 20 event-stream readers at once while 5
// downloads run and a steady sequence of events goes out. No request may fail, and every
// reader that keeps up must see every event in order.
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

#include "download/downloader.h"
#include "manager/event.h"
#include "net/http.h"
#include "store/store.h"
#include "support/file_server.h"
#include "support/live_server.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
using namespace starloom;
using nlohmann::json;
using testsupport::EventStream;
using testsupport::FileServer;
using testsupport::LiveServer;
using testsupport::Reply;

TEST(ServerLoad, ManyClientsStreamsAndDownloadsTogether) {
  constexpr int apiClients = 100;
  constexpr int streams = 20;
  constexpr int downloads = 5;
  constexpr int sequence = 200;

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

  std::atomic<server::Hub*> hub{nullptr};
  download::Options o;
  o.client = std::make_shared<net::HttpClient>(net::ClientOptions{.proxyMode = "none"});
  o.dir = (tmp.path() / "dl").string();
  o.retryPause = 10ms;
  o.emit = [&hub](const download::Task& t) {
    if (auto* h = hub.load()) h->Broadcast(manager::Event{"download", json(t)});
  };
  auto downloader = std::make_unique<download::Downloader>(std::move(o));
  server::Options so;
  so.Store = st->get();
  so.Downloader = downloader.get();
  LiveServer ls(std::move(so));
  hub = &ls.hub();

  std::vector<std::unique_ptr<EventStream>> readers;
  for (int i = 0; i < streams; ++i) readers.push_back(std::make_unique<EventStream>(ls.port(), ls.token()));
  for (int i = 0; i < 500 && ls.hub().Clients() < streams; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ls.hub().Clients(), static_cast<size_t>(streams));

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
  const char* paths[] = {"/api/ping", "/api/downloads", "/api/heartbeat", "/", "/app.js", "/style.css"};
  for (int i = 0; i < apiClients; ++i) {
    clients.emplace_back([&, i] {
      auto c = ls.client();
      c->set_read_timeout(30s);
      for (int k = 0; !stop || k < 5; ++k) {
        const char* p = paths[static_cast<size_t>(i + k) % std::size(paths)];
        auto r = c->Get(p, ls.authed());
        requests++;
        if (!r || r->status != 200) {
          failures++;
          std::lock_guard lock(failMu);
          failed.push_back(std::string(p) + " " + (r ? std::to_string(r->status) : httplib::to_string(r.error())));
        }
      }
    });
  }
  // A numbered sequence at a pace the readers can follow.
  for (int n = 0; n < sequence; ++n) {
    ls.hub().Broadcast(manager::Event{"seq", json{{"n", n}}});
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  for (auto& t : clients) t.join();

  for (const auto& id : ids) {
    download::Task end;
    for (int i = 0; i < 3000; ++i) {
      for (const auto& t : downloader->List()) {
        if (t.ID == id) end = t;
      }
      if (end.finished()) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(end.Status, "done") << id << " " << end.Error;
  }
  std::printf("%d API requests by %d clients, %d event streams, %d downloads\n", requests.load(), apiClients, streams,
              downloads);
  EXPECT_EQ(failures.load(), 0) << (failed.empty() ? "" : failed.front());
  EXPECT_GE(requests.load(), apiClients * 5);

  // Every reader saw the whole sequence in order and the end of every download.
  for (int i = 0; i < streams; ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    auto& r = *readers[static_cast<size_t>(i)];
    ASSERT_TRUE(r.waitText("{\"n\":" + std::to_string(sequence - 1) + "}", 10s));
    int next = 0;
    std::set<std::string> doneIDs;
    for (const auto& e : r.events()) {
      auto j = json::parse(e);
      if (j["type"] == "seq") {
        EXPECT_EQ(j["data"]["n"], next) << "an event was lost or reordered";
        next = j["data"]["n"].get<int>() + 1;
      } else if (j["type"] == "download" && j["data"]["status"] == "done") {
        doneIDs.insert(j["data"]["id"].get<std::string>());
      }
    }
    EXPECT_EQ(next, sequence);
    // Downloads may end after the sequence: wait for their last events too.
    for (int w = 0; w < 500 && doneIDs.size() < ids.size(); ++w) {
      std::this_thread::sleep_for(10ms);
      doneIDs.clear();
      for (const auto& e : r.events()) {
        auto j = json::parse(e);
        if (j["type"] == "download" && j["data"]["status"] == "done") doneIDs.insert(j["data"]["id"].get<std::string>());
      }
    }
    EXPECT_EQ(doneIDs.size(), ids.size());
  }
  readers.clear();
  ls.close();
}
