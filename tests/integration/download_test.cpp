// A download through the real executable: the stored release file is fetched into the
// configured folder and every change of the task reaches the page as a "download" event.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/app_runner.h"
#include "support/file_server.h"
#include "support/live_server.h"

using namespace starloom::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using starloom::testsupport::EventStream;
using starloom::testsupport::FileServer;
using starloom::testsupport::Reply;
namespace fs = std::filesystem;

TEST(AppDownload, StoredFileLandsInTheFolderWithEvents) {
  FileServer files;
  std::string body(300 * 1024, 'z');
  Reply reply;
  reply.body = body;
  files.serve("/tool-1.0-setup-x64.exe", reply);

  AppHome home;
  fs::path dl = home.appdata() / "downloads";
  fs::create_directories(home.configDir());
  std::ofstream(home.configDir() / "config.json") << json{{"downloadDir", dl.string()}, {"proxyMode", "none"}}.dump();
  json state = {{"version", 1},
                {"repos",
                 {{{"fullName", "o/tool"},
                   {"latestTag", "v1.0"},
                   {"assets",
                    {{{"name", "tool-1.0-setup-x64.exe"},
                      {"size", body.size()},
                      {"url", files.url("/tool-1.0-setup-x64.exe")},
                      {"contentType", "application/octet-stream"}}}}}}}};
  std::ofstream(home.configDir() / "state.json") << state.dump();

  RunningApp app(home);
  ASSERT_TRUE(home.waitBrowserCalls(1)) << home.log();
  ASSERT_TRUE(app.waitLog("本地服务已启动: "));
  const std::string token = app.token();
  const std::string base = app.baseAddress();
  const int port = app.port();

  EventStream events(port, token);
  ASSERT_TRUE(events.waitText(": connected")) << "the stream is open before the download starts";
  httplib::Client c(base);
  c.set_read_timeout(5s);
  auto r = c.Post("/api/download", {{"X-App-Token", token}}, R"({"repo":"O/Tool"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json task = json::parse(r->body)["task"];
  EXPECT_EQ(task["repo"], "o/tool");
  EXPECT_EQ(task["path"], (dl / "tool-1.0-setup-x64.exe").string());

  ASSERT_TRUE(events.waitText(R"("status":"done")", 10s)) << events.text();
  std::vector<std::string> statuses;
  for (const auto& e : events.events()) {
    json j = json::parse(e);
    if (j["type"] != "download") continue;
    EXPECT_EQ(j["data"]["id"], task["id"]);
    statuses.push_back(j["data"]["status"]);
  }
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), "queued");
  EXPECT_EQ(statuses.back(), "done");

  std::ifstream in(dl / "tool-1.0-setup-x64.exe", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  auto list = c.Get("/api/downloads", {{"X-App-Token", token}});
  ASSERT_TRUE(list);
  json l = json::parse(list->body);
  EXPECT_EQ(l["dir"], dl.string());
  EXPECT_EQ(l["active"], 0);
  EXPECT_EQ(l["tasks"][0]["status"], "done");
  EXPECT_TRUE(app.waitLog("下载完成: " + task["id"].get<std::string>()));

  app.process().signal(SIGINT);
  EXPECT_EQ(app.wait(10s), 0);
}
