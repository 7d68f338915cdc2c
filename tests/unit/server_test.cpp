#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/events.h"
#include "app/instance.h"
#include "server/hub.h"
#include "server/server.h"
#include "server/web_files.h"
#include "github/records.h"
#include "net/transport.h"
#include "translate/translate.h"
#include "support/live_server.h"

using namespace std::chrono_literals;
using namespace starloom;
using nlohmann::json;
using testsupport::EventStream;
using testsupport::LiveServer;

namespace {

struct Probe {
  std::string a;
  int n = 0;
};
void from_json(const json& j, Probe& p) {
  if (auto it = j.find("a"); it != j.end()) it->get_to(p.a);
  if (auto it = j.find("n"); it != j.end()) it->get_to(p.n);
}

// A test route that decodes its body into Probe and echoes it.
void addEcho(server::Server& s) {
  s.Any("/test/echo", server::Guard::Open, [](const server::Request& req, server::Response& res) {
    Probe p{"untouched", 7};
    if (auto r = server::readJSON(req, p); !r) {
      server::writeError(res, 400, r.error().text);
      return;
    }
    server::writeJSON(res, 200, json{{"ok", true}, {"a", p.a}, {"n", p.n}});
  });
}

}  // namespace

TEST(ServerGuards, HostHeaderTable) {
  LiveServer ls;
  struct Case {
    std::string host;
    bool admitted;
  };
  const Case cases[] = {
      {"LOCALHOST:17653", true},  {"[::1]:17653", true},       {"127.0.0.1", true},
      {"localhost", true},        {"::1", true},               {"[::1]", true},
      {"127.0.0.1:80", true},     {"127.0.0.2", false},        {"127.0.0.2:17653", false},
      {"localhost.evil.example", false}, {"localhostx:17653", false}, {"localhost.", false},
      {"localhost.:17653", false}, {"example.com", false},     {"", false},
  };
  auto c = ls.client();
  for (const auto& tc : cases) {
    for (const char* path : {"/api/ping", "/"}) {
      SCOPED_TRACE(tc.host + " " + path);
      auto r = c->Get(path, httplib::Headers{{"Host", tc.host}});
      ASSERT_TRUE(r);
      if (tc.admitted) {
        EXPECT_EQ(r->status, 200);
      } else {
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->body, "forbidden host\n");
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
}

TEST(ServerGuards, SessionToken) {
  LiveServer ls;
  const std::string tok = ls.token();
  std::string wrong = tok;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::string query;
    int status;
  };
  const Case cases[] = {
      {"header", tok, "", 200},
      {"query", std::nullopt, "?t=" + tok, 200},
      {"query among others", std::nullopt, "?x=1&t=" + tok + "&y=2", 200},
      {"empty header, right query", std::string(), "?t=" + tok, 200},
      {"nothing", std::nullopt, "", 401},
      {"empty header, wrong query", std::string(), "?t=" + wrong, 401},
      {"wrong header not rescued by right query", wrong, "?t=" + tok, 401},
      {"prefix of the token", tok.substr(0, 31), "", 401},
      {"token plus one", tok + "0", "", 401},
      {"right value under another key", std::nullopt, "?token=" + tok, 401},
  };
  auto c = ls.client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httplib::Headers h;
    if (tc.header) h.emplace("X-App-Token", *tc.header);
    auto r = c->Get(("/api/heartbeat" + tc.query).c_str(), h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 401) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(json::parse(r->body), (json{{"ok", false}, {"error", "会话令牌无效"}}));
    }
  }
}

TEST(ServerGuards, UnknownPathsAre404WithoutToken) {
  LiveServer ls;
  auto c = ls.client();
  for (const char* path : {"/api/nope", "/api/events/", "/api/ping/", "/nothing.txt", "/a/index.html", "/api"}) {
    SCOPED_TRACE(path);
    auto r = c->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(ServerStatic, FilesWithContentTypes) {
  LiveServer ls;
  auto c = ls.client();
  auto root = c->Get("/");
  auto index = c->Get("/index.html");
  ASSERT_TRUE(root && index);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, index->body);
  EXPECT_FALSE(root->body.empty());
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root->get_header_value("Cache-Control"), "no-store");
  // Every embedded file is served under its name with the type of its ending, by any method;
  // every script is fetched up front, as the first script or a preloaded module.
  for (const auto& f : server::webFiles()) {
    SCOPED_TRACE(std::string(f.name));
    if (f.name.ends_with(".js")) {
      std::string name(f.name);
      bool first = index->body.find("<script src=\"/" + name + "\"></script>") != std::string::npos;
      bool preloaded = index->body.find("<link rel=\"modulepreload\" href=\"/" + name + "\">") != std::string::npos;
      EXPECT_TRUE(first != preloaded) << "one way in for " << name;
    }
    auto r = c->Post(std::string("/").append(f.name).c_str(), "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, f.data);
    EXPECT_EQ(r->get_header_value("Content-Type"), server::contentTypeFor(f.name));
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }
}

TEST(ServerStatic, ContentTypeByEnding) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"app.js", "application/javascript; charset=utf-8"},
      {"favicon.ico", "image/x-icon"},
      {"notes.md", "text/plain; charset=utf-8"},
      {"js", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::contentTypeFor(c.name), c.type);
  }
}

TEST(ServerJSON, ReadJSONBodies) {
  LiveServer ls({}, addEcho);
  auto c = ls.client();
  std::string big = "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}";
  std::string nearLimit = "{\"a\":\"" + std::string((1 << 20) - 16, 'y') + "\"}";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string a;
    int n;
  };
  const Case cases[] = {
      {"empty body keeps the target", "", 200, "untouched", 7},
      {"white space only", "  \n", 200, "untouched", 7},
      {"null keeps the target", "null", 200, "untouched", 7},
      {"unknown keys ignored", R"({"a":"x","zzz":[1,2],"n":3})", 200, "x", 3},
      {"data after the first value ignored", R"({"a":"first"} {"a":"second"} garbage)", 200, "first", 0},
      {"just under one MiB", nearLimit, 200, std::string((1 << 20) - 16, 'y'), 0},
      {"2 MiB of valid JSON is truncated", big, 400, "", 0},
      {"syntax error", "{\"a\":", 400, "", 0},
      {"wrong type", R"({"n":"three"})", 400, "", 0},
      {"not an object", "[1,2]", 400, "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c->Post("/test/echo", tc.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    auto j = json::parse(r->body);
    if (tc.status == 200) {
      EXPECT_EQ(j["a"], tc.a);
      if (tc.n) {
        EXPECT_EQ(j["n"], tc.n);
      }
    } else {
      EXPECT_EQ(j["ok"], false);
      EXPECT_FALSE(j["error"].get<std::string>().empty());
      EXPECT_EQ(j.size(), 2u);
    }
  }
}

// Bodies are read by the server itself: one without a length is empty (not httplib's 400),
// and one beyond the payload limit is refused before any handler runs.
TEST(ServerJSON, BodyFraming) {
  LiveServer ls({}, addEcho);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(ls.port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req = "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
  EXPECT_NE(raw.find(R"("a":"untouched")"), std::string::npos) << raw;

  auto c = ls.client();
  auto huge = c->Post("/test/echo", std::string(9 << 20, ' '), "application/json");
  ASSERT_TRUE(huge) << httplib::to_string(huge.error());
  EXPECT_EQ(huge->status, 413);
  EXPECT_EQ(huge->body, "请求内容过大\n");
}

TEST(ServerJSON, HumanSize) {
  struct Case {
    std::int64_t n;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1LL << 40, "1.0 TB"},
      {1LL << 50, "1024.0 TB"},
      {5LL * 1024 * 1024 + 300 * 1024, "5.3 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(server::humanSize(c.n), c.text);
  }
}

// One table for every failure the page words, so the three kinds stay apart where they must
// (a 404, a transport failure) and agree where they should (quota, a revoked token).
TEST(PageText, EveryFailureKind) {
  using server::Failure;
  auto translateAPI = [](int status, std::string body) {
    translate::APIError e{status, std::move(body)};
    return base::withDetail(e.text(), e);
  };
  struct Case {
    const char* name;
    Failure what;
    base::Error err;
    std::string want;
  };
  const base::Error quota = github::makeRateLimitError(5000, 0, {});
  const std::vector<Case> cases = {
      {"check: quota", Failure::Check, quota, quota.text},
      {"check: wrapped quota", Failure::Check, base::wrap("检查失败", quota), quota.text},
      {"check: not found", Failure::Check, github::ErrNotFound, "未找到"},
      {"check: 401", Failure::Check, github::makeAPIError(401, "Bad credentials"), "Token 无效或已过期（401）"},
      {"check: other status", Failure::Check, github::makeAPIError(500, "boom"), github::makeAPIError(500, "boom").text},
      {"check: network", Failure::Check, base::wrap("网络请求失败", base::Error{"connection refused"}),
       "网络请求失败: connection refused"},
      {"call: quota", Failure::ServiceCall, base::wrap("获取用户失败", github::makeRateLimitError(60, 0, {})),
       "GitHub API 配额已耗尽（0/60）"},
      {"call: 401", Failure::ServiceCall, github::makeAPIError(401, "Bad credentials"), "Token 无效或已过期（401）"},
      {"call: other status", Failure::ServiceCall, base::wrap("x", github::makeAPIError(422, "")), "GitHub 返回状态 422"},
      {"call: not found", Failure::ServiceCall, base::wrap("获取用户失败", github::ErrNotFound), "接口不存在（404）"},
      {"call: lookup", Failure::ServiceCall, base::Error{"仓库不存在: a/b"}, "连接失败：仓库不存在: a/b"},
      {"call: canceled", Failure::ServiceCall, base::wrap("网络请求失败", base::Canceled),
       "连接失败：网络请求失败: context canceled"},
      {"call: deadline", Failure::ServiceCall, base::wrap("请求失败", base::DeadlineExceeded),
       "连接 GitHub 超时，请检查网络连接或代理设置"},
      {"translation: 401", Failure::Translation, translateAPI(401, "bad key"), "翻译 Key 无效或无权限（401），请在设置中更换"},
      {"translation: 403 inside a chunk failure", Failure::Translation,
       base::wrap("第 2/4 段翻译失败", translateAPI(403, "")), "翻译 Key 无效或无权限（403），请在设置中更换"},
      {"translation: 429 in chunk 3 of 5 drops the prefix", Failure::Translation,
       base::wrap("第 3/5 段翻译失败", translateAPI(429, "slow down")), "翻译服务返回状态 429: slow down"},
      {"translation: no key", Failure::Translation, translate::ErrNoKey, "请先在设置中填写翻译 API Key"},
      {"translation: deadline", Failure::Translation,
       base::wrap("第 1/2 段翻译失败", base::wrap("请求翻译服务失败", base::DeadlineExceeded)), "翻译超时，请稍后重试"},
      {"translation: anything else", Failure::Translation, base::wrap("解析翻译结果失败", base::Error{"bad"}),
       "解析翻译结果失败: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::pageText(c.err, c.what), c.want);
  }
}

// What a failed call or refresh run tells the user, where the page sends them to fix it, and
// the technical text kept for the details and the log.
TEST(ServerEvents, FailuresSayWhatToDoAndKeepTheDetail) {
  auto transport = [](net::TransportError::Kind k, std::string text) {
    return base::wrap("网络请求失败", base::wrap("GET \"https://api.github.com/user\"",
                                                 base::withDetail(std::move(text), net::TransportError{k})));
  };
  struct Case {
    const char* name;
    base::Error err;
    std::string text;
    std::string fix;
  };
  const std::vector<Case> cases = {
      {"wrong token", github::makeAPIError(401, "Bad credentials"), "Token 无效或已过期（401）", "token"},
      {"token lacks a permission", github::makeAPIError(403, "Resource not accessible by personal access token"),
       "Token 权限不足（403），请检查 Token 的权限", "token"},
      {"GitHub in trouble", github::makeAPIError(500, R"({"message":"Server Error"})"),
       "GitHub 暂时出现故障（500），请稍后再试", ""},
      {"proxy not resolved", transport(net::TransportError::Proxy, "Could not resolve proxy: htp"),
       "无法连接代理服务器，请检查代理设置", "proxy"},
      {"nothing listens", transport(net::TransportError::Connect, "Failed to connect to 127.0.0.1 port 1"),
       "无法连接 GitHub，请检查网络连接或代理设置", "proxy"},
      {"too slow", transport(net::TransportError::Timeout, "Operation timed out"),
       "连接 GitHub 超时，请检查网络连接或代理设置", "proxy"},
      {"certificate", transport(net::TransportError::TLS, "SSL certificate problem"),
       "与 GitHub 的安全连接失败，请检查代理设置或系统时间", "proxy"},
      {"quota", github::makeRateLimitError(60, 0, {}), "GitHub API 配额已耗尽（0/60）", ""},
      {"fine-grained token without Starring", github::makePermissionError({true, "starring=read", "Resource not accessible"}),
       "Token 没有读取星标的权限：请在 GitHub 的 Token 设置里为它加上“Starring”（只读）权限", "token"},
      {"fine-grained token without Contents", github::makePermissionError({true, "contents=read; metadata=read", ""}),
       "Token 无权读取这个仓库的发布：请为它加上“Contents”（只读）权限，并允许它访问该仓库", "token"},
      {"fine-grained token, another permission", github::makePermissionError({true, "issues=read,pull_requests=read", ""}),
       "Token 缺少 GitHub 权限（issues、pull_requests）：请在 Token 设置里加上后再试", "token"},
      {"classic token without the scope", github::makePermissionError({false, "repo", "Forbidden"}),
       "Token 缺少 repo 权限范围（scope）：请在 GitHub 的 Token 设置里勾选后再试", "token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::PageFailure f = server::pageFailure(c.err, server::Failure::ServiceCall);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.fix, c.fix);
    EXPECT_EQ(f.detail, c.err.text) << "the technical text stays available";
    // A repository's record keeps the technical words; the list shows them on demand.
    if (!base::as<github::APIError>(c.err) && !base::as<github::RateLimitError>(c.err) &&
        !base::as<github::PermissionError>(c.err)) {
      EXPECT_EQ(server::pageText(c.err, server::Failure::Check), c.err.text);
    }
  }
}

// A failed download's card: what happened and what to do, the downloader's text beside it.
TEST(ServerEvents, DownloadFailuresInPlainWords) {
  struct Case {
    const char* name;
    std::string kind;
    int status;
    std::string error;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"service trouble", download::FailHTTP, 503, "下载失败，HTTP 503", "文件服务器暂时出现故障（HTTP 503）：请稍后点“重试”"},
      {"gone", download::FailHTTP, 404, "下载失败，HTTP 404", "服务器上已没有这个文件（HTTP 404），发布者可能已将其删除：请到发布页确认"},
      {"refused", download::FailHTTP, 403, "下载失败，HTTP 403", "文件服务器拒绝了下载（HTTP 403）：请稍后点“重试”，或到发布页用浏览器下载"},
      {"too fast", download::FailHTTP, 429, "下载失败，HTTP 429", "文件服务器要求放慢请求（HTTP 429）：请稍等几分钟再点“重试”"},
      {"odd status", download::FailHTTP, 206, "下载失败，HTTP 206", "文件服务器返回了错误（HTTP 206）：请稍后点“重试”"},
      {"network", download::FailNetwork, 0, "Failed to connect to 127.0.0.1 port 1", "网络连接中断：请检查网络或代理设置，然后点“重试”"},
      {"digest", download::FailDigest, 0, download::DigestMismatch,
       "下载的文件与发布者给出的 SHA-256 校验值不一致，已将其删除。可点“重试”重新下载。"},
      {"other: the downloader's words", "", 0, "创建下载目录失败: Read-only file system", "创建下载目录失败: Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    download::Task t;
    t.Status = download::StatusFailed;
    t.Error = c.error;
    t.FailKind = c.kind;
    t.FailStatus = c.status;
    nlohmann::ordered_json j = server::taskView(t);
    EXPECT_EQ(j["error"], c.words);
    EXPECT_EQ(j["errorDetail"], c.error);
  }
  download::Task fine;
  fine.Status = download::StatusDone;
  EXPECT_EQ(server::taskView(fine)["error"], "");
  EXPECT_FALSE(server::taskView(fine).contains("errorDetail"));
}

TEST(ServerControl, PingWakeHeartbeatQuit) {
  LiveServer ls;
  auto c = ls.client();

  auto ping = c->Post("/api/ping", "", "application/json");  // no token, any method
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(json::parse(ping->body), (json{{"app", "Starloom"}, {"version", "1.2.0"}}));
  EXPECT_EQ(ping->body.back(), '\n');

  // Two quick wakes leave one pending request.
  for (int i = 0; i < 2; i++) {
    auto w = c->Post("/api/wake", "", "application/json");
    ASSERT_TRUE(w);
    EXPECT_EQ(json::parse(w->body), (json{{"ok", true}}));
  }
  EXPECT_TRUE(ls.srv().Wake().popFor(0ms).has_value());
  EXPECT_FALSE(ls.srv().Wake().popFor(0ms).has_value());

  ls.srv().EnableHeartbeatWatch();
  EXPECT_FALSE(ls.srv().HeartbeatExpired(0ns)) << "no heartbeat seen yet";
  auto hb = c->Get("/api/heartbeat", ls.authed());
  ASSERT_TRUE(hb);
  EXPECT_EQ(json::parse(hb->body), (json{{"ok", true}, {"refreshing", false}}));
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ls.srv().HeartbeatExpired(1ms));
  EXPECT_FALSE(ls.srv().HeartbeatExpired(1h));

  auto get = c->Get("/api/quit", ls.authed());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(json::parse(get->body), (json{{"ok", false}, {"error", "仅支持 POST"}}));
  EXPECT_FALSE(ls.srv().Quit().fired());

  auto q = c->Post("/api/quit", ls.authed(), "", "application/json");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
  EXPECT_FALSE(ls.srv().Quit().fired()) << "the reply comes before the quit signal";
  EXPECT_TRUE(ls.srv().Quit().waitFor(2s));
  auto again = c->Post("/api/quit", ls.authed(), "", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(ServerControl, WakeTakesOnlyTheJSONPostOfASecondStart) {
  LiveServer ls;
  // Anything a page elsewhere can send without a preflight (an image, a form, a text POST)
  // must wake nothing; the preflight itself is refused.
  struct Case {
    const char* name;
    std::function<httplib::Result(httplib::Client&)> send;  // nullptr: a second start's wake call
    int status;
    bool wakes;
  };
  const Case cases[] = {
      {"GET", [](httplib::Client& c) { return c.Get("/api/wake"); }, 405, false},
      {"HEAD", [](httplib::Client& c) { return c.Head("/api/wake"); }, 405, false},
      {"OPTIONS preflight", [](httplib::Client& c) { return c.Options("/api/wake"); }, 405, false},
      {"POST text/plain", [](httplib::Client& c) { return c.Post("/api/wake", "{}", "text/plain"); }, 415, false},
      {"POST form",
       [](httplib::Client& c) { return c.Post("/api/wake", "a=1", "application/x-www-form-urlencoded"); }, 415,
       false},
      {"POST without a type", [](httplib::Client& c) { return c.Post("/api/wake", "", ""); }, 415, false},
      {"POST json with a charset",
       [](httplib::Client& c) { return c.Post("/api/wake", "", "Application/JSON; charset=utf-8"); }, 200, true},
      {"POST json from a second start", nullptr, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.send) {
      auto client = ls.client();
      auto r = c.send(*client);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      const bool hasBody = std::string_view(c.name) != "HEAD";
      if (c.status == 405 && hasBody) {
        EXPECT_EQ(json::parse(r->body), (json{{"ok", false}, {"error", "仅支持 POST"}}));
      }
      if (c.status == 415) {
        EXPECT_EQ(json::parse(r->body), (json{{"ok", false}, {"error", "仅支持 application/json"}}));
      }
    } else {
      app::wakeExisting("127.0.0.1:" + std::to_string(ls.port()));
    }
    EXPECT_EQ(ls.srv().Wake().popFor(c.wakes ? 2s : 50ms).has_value(), c.wakes);
  }
}

TEST(ServerControl, HeartbeatNeedsWatchAndBeat) {
  server::Server s({});
  s.Touch();
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(s.HeartbeatExpired(1ms)) << "watch off";
  s.EnableHeartbeatWatch();
  EXPECT_TRUE(s.HeartbeatExpired(1ms));
  s.Touch();
  EXPECT_FALSE(s.HeartbeatExpired(1min));
}

TEST(ServerControl, HeartbeatCountsOnlyTimeTheProgramRan) {
  // The watcher checks every 10 s with a 240 s limit; a pause of more than 30 s between two
  // checks is a sleep or a stopped process. Steps: advance the clock, then act.
  enum Act { Beat, Check };
  struct Step {
    std::chrono::seconds advance;
    Act act;
    bool expired = false;  // for Check
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  auto checks = [](int n, bool last, std::chrono::seconds every = 10s) {
    std::vector<Step> v(n, Step{every, Check, false});
    v.back().expired = last;
    return v;
  };
  auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"silence after a beat expires once the limit has passed", join({{0s, Beat}}, join(checks(24, false), checks(1, true)))},
      {"a 250 s freeze right after a beat: the page beats again in time",
       {{0s, Beat}, {10s, Check}, {250s, Check, false}, {2s, Beat}, {8s, Check}, {10s, Check}}},
      {"a 250 s freeze and a page that never comes back: one check of grace",
       {{0s, Beat}, {10s, Check}, {250s, Check, false}, {10s, Check, true}}},
      {"a suspend spent before the first check counts as nothing",
       {{0s, Beat}, {300s, Check, false}, {10s, Check, true}}},
      {"checks late by less than the gap are ordinary",
       join({{0s, Beat}, {10s, Check}}, checks(10, true, 25s))},
      {"no beat yet: never expires, however long", {{10s, Check}, {1000s, Check}, {10s, Check}, {300s, Check}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point(1h);
    server::Heartbeat hb([&now] { return now; });
    hb.EnableWatch();
    for (size_t i = 0; i < c.steps.size(); i++) {
      const auto& st = c.steps[i];
      now += st.advance;
      if (st.act == Beat) {
        hb.Touch();
      } else {
        EXPECT_EQ(hb.Expired(240s, 30s), st.expired) << "step " << i;
      }
    }
  }
  // Beats are recorded with the watch off, and count once it is on.
  auto now = std::chrono::steady_clock::time_point(1h);
  server::Heartbeat hb([&now] { return now; });
  hb.Touch();
  now += 239s;
  EXPECT_FALSE(hb.Expired(240s, 30s)) << "watch off";
  hb.EnableWatch();
  EXPECT_FALSE(hb.Expired(240s, 30s));
  now += 2s;
  EXPECT_TRUE(hb.Expired(240s, 30s));
}

TEST(Hub, QueuesAreBoundedPerClient) {
  server::Hub hub;
  hub.Broadcast(json{{"type", "nobody listens"}});  // no clients: nothing happens
  auto stalled = hub.Add();
  auto reader = hub.Add();
  std::vector<std::string> got;
  for (int i = 0; i < 40; i++) {
    hub.Broadcast(server::Event{"progress", json{{"i", i}}});
    while (auto item = reader->popFor(0ms)) got.push_back(**item);
  }
  EXPECT_EQ(stalled->size(), server::Hub::QueueSize);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got[39], R"({"data":{"i":39},"type":"progress"})");
  // The stalled client kept the first 32 and stays registered for later events.
  auto first = stalled->popFor(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, R"({"data":{"i":0},"type":"progress"})");
  EXPECT_EQ(hub.Clients(), 2u);
  hub.Remove(stalled);
  EXPECT_TRUE(stalled->closed());
  EXPECT_EQ(hub.Clients(), 1u);
  hub.Close();
  EXPECT_TRUE(reader->closed());
  EXPECT_TRUE(hub.Add()->closed());
}

TEST(EventStream, GreetingAndSameOrderForTwoClients) {
  LiveServer ls;
  EventStream a(ls.port(), ls.token()), b(ls.port(), ls.token());
  ASSERT_TRUE(a.waitText(": connected\n\n"));
  ASSERT_TRUE(b.waitText(": connected\n\n"));
  ASSERT_EQ(ls.hub().Clients(), 2u);
  EXPECT_EQ(a.text().rfind(": connected\n\n", 0), 0u) << "the greeting comes first";

  ls.hub().Broadcast(server::Event{"state-changed", std::nullopt});
  for (int i = 0; i < 10; i++) ls.hub().Broadcast(server::Event{"progress", json{{"done", i}}});
  ASSERT_TRUE(a.waitEvents(11));
  ASSERT_TRUE(b.waitEvents(11));
  EXPECT_EQ(a.events(), b.events());
  EXPECT_EQ(a.events()[0], R"({"type":"state-changed"})");
  EXPECT_EQ(a.events()[10], R"({"data":{"done":9},"type":"progress"})");
  EXPECT_NE(a.text().find("data: {\"type\":\"state-changed\"}\n\n"), std::string::npos);
}

TEST(EventStream, ContentTypeAndTokenInQuery) {
  LiveServer ls;
  auto c = ls.client();
  auto denied = c->Get("/api/events");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);

  std::string head;
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    ls.close();
  });
  auto r = c->Get(("/api/events?t=" + ls.token()).c_str());
  closer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(r->get_header_value("X-Accel-Buffering"), "no");
  EXPECT_EQ(r->body, ": connected\n\n");
}

TEST(EventStream, KeepAliveComment) {
  LiveServer ls;
  ls.srv().setKeepAlive(150ms);
  EventStream a(ls.port(), ls.token());
  ASSERT_TRUE(a.waitText(": connected\n\n: ping\n\n: ping\n\n", 3s)) << a.text();
}

TEST(EventStream, ClosingEndsEveryStreamAtOnce) {
  LiveServer ls;
  EventStream a(ls.port(), ls.token()), b(ls.port(), ls.token());
  ASSERT_TRUE(a.waitText(": connected") && b.waitText(": connected"));
  auto start = std::chrono::steady_clock::now();
  ls.close();
  EXPECT_TRUE(a.waitEnded(2s));
  EXPECT_TRUE(b.waitEnded(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(ls.hub().Clients(), 0u);
}

TEST(EventStream, ClientGoingAwayUnregisters) {
  LiveServer ls;
  {
    EventStream a(ls.port(), ls.token());
    ASSERT_TRUE(a.waitText(": connected"));
    EXPECT_EQ(ls.hub().Clients(), 1u);
  }
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (ls.hub().Clients() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ls.hub().Clients(), 0u);
}

// A page that stops reading: its writer blocks on a full socket, its queue fills up and
// further events are lost for it alone, while a reading page receives every event.
TEST(EventStream, StalledClientLosesEventsOthersGetAll) {
  LiveServer ls;
  EventStream reader(ls.port(), ls.token());
  ASSERT_TRUE(reader.waitText(": connected"));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(ls.port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req = "GET /api/events?t=" + ls.token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (ls.hub().Clients() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ls.hub().Clients(), 2u);

  const int total = 300;
  const std::string pad(64 * 1024, 'p');
  for (int i = 0; i < total; i++) {
    // Paced by the reading page only, so that it never falls 32 behind.
    ASSERT_TRUE(reader.waitEvents(i > 8 ? i - 8 : 0, 5s));
    ls.hub().Broadcast(json{{"type", "progress"}, {"data", {{"i", i}, {"pad", pad}}}});
  }
  ASSERT_TRUE(reader.waitEvents(total, 10s));
  auto all = reader.events();
  for (int i = 0; i < total; i++) ASSERT_EQ(json::parse(all[i])["data"]["i"], i);

  // Now drain the stalled page: what it got is in order, with a gap.
  std::string raw;
  char buf[65536];
  timeval tv{1, 500000};  // a loaded or sanitizer build may pause longer between writes
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto got = testsupport::dataMessages(raw);
  EXPECT_FALSE(got.empty());
  EXPECT_LT(got.size(), static_cast<size_t>(total));
  int last = -1;
  for (const auto& m : got) {
    int i = json::parse(m)["data"]["i"];
    EXPECT_GT(i, last);
    last = i;
  }
}
