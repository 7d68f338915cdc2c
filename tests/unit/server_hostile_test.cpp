// Hostile requests against the real HTTP facility and routing table: foreign Host names
// (DNS rebinding), missing tokens, oversized and malformed bodies, raw protocol garbage and
// path tricks on the static files. After each group the server must still answer normally.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/instance.h"
#include "server/csp.h"
#include "server/http_server.h"
#include "server/server.h"
#include "server/web_files.h"
#include "support/live_server.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
using namespace starloom;
using nlohmann::json;
using testsupport::LiveServer;

namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes on a fresh connection and reads until the server closes it or limit passes.
std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds limit = 5s) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse early and close
    off += static_cast<size_t>(n);
  }
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int statusOf(const std::string& raw) {
  // "HTTP/1.1 404 Not Found"
  if (raw.size() < 12 || raw.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(raw.c_str() + 9);
}

std::string bodyOf(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  return at == std::string::npos ? "" : raw.substr(at + 4);
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
}

// The server still serves the page and the identity answer.
void expectHealthy(LiveServer& ls) {
  auto c = ls.client();
  auto ping = c->Get("/api/ping");
  ASSERT_TRUE(ping) << "server stopped answering";
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(json::parse(ping->body)["app"], "Starloom");
  auto page = c->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}


// Connections that each send a request head one byte at a time, one byte per connection
// every period, until stopped; counts the connections the server closed.
class Tricklers {
 public:
  Tricklers(int port, int n, std::chrono::milliseconds period) {
    for (int i = 0; i < n; i++) fds_.push_back(connectTo(port));
    thread_ = std::thread([this, period] {
      const std::string head = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4096, 'a');
      for (size_t at = 0; !stop_ && at < head.size(); at++) {
        for (int fd : fds_) ::send(fd, &head[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (auto until = std::chrono::steady_clock::now() + period; !stop_ && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  int closedByServer() const {
    int n = 0;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) n++;
    }
    return n;
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Probe {
  std::string a;
};
void from_json(const json& j, Probe& p) {
  if (auto it = j.find("a"); it != j.end()) it->get_to(p.a);
}

// A guarded route that decodes its body like every endpoint with a body does.
void addGuardedEcho(server::Server& s) {
  s.Any("/test/echo", server::Guard::Token, [](const server::Request& req, server::Response& res) {
    Probe p;
    if (auto r = server::readJSON(req, p); !r) {
      server::writeError(res, 400, r.error().text);
      return;
    }
    server::writeJSON(res, 200, json{{"ok", true}, {"len", p.a.size()}});
  });
}

}  // namespace

TEST(Hostile, RebindingHostsAreRefusedOnEveryRoute) {
  LiveServer ls({}, addGuardedEcho);
  // A page on another origin that rebinds its name to 127.0.0.1 still sends its own name.
  const char* hosts[] = {"attacker.example", "attacker.example:17653", "127.0.0.1.nip.example",
                         "localhost.attacker.example", "0.0.0.0:17653", "127.1", "2130706433",
                         "[::ffff:127.0.0.1]:17653", "localhost:17653:1"};
  const char* paths[] = {"/", "/index.html", "/app.js", "/api/ping", "/api/wake", "/api/events", "/api/heartbeat",
                         "/test/echo", "/api/nope"};
  for (const char* h : hosts) {
    for (const char* p : paths) {
      SCOPED_TRACE(std::string(h) + " " + p);
      // With the right token too: the Host check comes first.
      auto raw = rawExchange(ls.port(), "GET " + std::string(p) + " HTTP/1.1\r\nHost: " + h +
                                            "\r\nX-App-Token: " + ls.token() + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(statusOf(raw), 403);
      EXPECT_EQ(bodyOf(raw), "forbidden host\n");
    }
  }
  // A request without any Host header is not from a page at all.
  auto raw = rawExchange(ls.port(), "GET /api/ping HTTP/1.0\r\n\r\n");
  EXPECT_EQ(statusOf(raw), 403);
  expectHealthy(ls);
}

TEST(Hostile, GuardedRoutesWithoutTheTokenAre401) {
  LiveServer ls({}, addGuardedEcho);
  const char* paths[] = {"/api/events", "/api/heartbeat", "/api/quit", "/test/echo"};
  struct Case {
    const char* name;
    std::string extraHeaders;
    std::string query;
  };
  const Case cases[] = {
      {"no token", "", ""},
      {"empty header", "X-App-Token: \r\n", ""},
      {"token in a cookie", "Cookie: t=" + ls.token() + "\r\n", ""},
      {"token in another header", "Authorization: Bearer " + ls.token() + "\r\n", ""},
      {"upper-cased token", "X-App-Token: " + std::string(32, 'A') + "\r\n", ""},
      {"empty query", "", "?t="},
      {"encoded wrong query", "", "?t=%00" + ls.token().substr(1)},
  };
  for (const char* p : paths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p) + " " + c.name);
      auto raw = rawExchange(ls.port(), "POST " + std::string(p) + c.query +
                                            " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n" +
                                            c.extraHeaders + "Connection: close\r\n\r\n");
      EXPECT_EQ(statusOf(raw), 401);
      auto j = json::parse(bodyOf(raw), nullptr, false);
      EXPECT_EQ(j, (json{{"ok", false}, {"error", "会话令牌无效"}}));
    }
  }
  // None of those reached the quit handler.
  EXPECT_FALSE(ls.srv().Quit().fired());
  expectHealthy(ls);
}

TEST(Hostile, OversizedAndMalformedBodiesAre400) {
  LiveServer ls({}, addGuardedEcho);
  auto c = ls.client();
  const auto h = ls.authed();
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"3 MiB string", "{\"a\":\"" + std::string(3 << 20, 'x') + "\"}"},
      {"deep nesting", std::string(1 << 20, '[')},
      {"deep objects", [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s;
       }()},
      {"nesting that closes", std::string(50000, '[') + std::string(50000, ']')},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\xfe\xc0\x80\"}"},
      {"lone surrogate escape", R"({"a":"\ud800"})"},
      {"NUL bytes", std::string("{\"a\":\0\"x\"}", 10)},
      {"huge number", "{\"a\":1e999999}"},
      {"number for a string", "{\"a\":18446744073709551616}"},
      {"binary garbage", std::string("\x00\x01\x02\xff\xfe{[\"", 9)},
      {"unterminated string", "{\"a\":\"" + std::string(100000, 'y')},
      {"array instead of object", "[{\"a\":\"x\"}]"},
      {"bare string", "\"a\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c->Post("/test/echo", h, tc.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    auto j = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    EXPECT_EQ(j["ok"], false);
    EXPECT_FALSE(j["error"].get<std::string>().empty());
  }

  // Past the transport's limit the body is refused before any handler; without the token the
  // token check answers first. The client sends all of it and must still see the reply.
  std::string huge(9 << 20, ' ');
  for (bool token : {true, false}) {
    SCOPED_TRACE(token ? "with token" : "without token");
    auto r = c->Post("/test/echo", token ? h : httplib::Headers{}, huge, "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, token ? 413 : 401);
  }
  expectHealthy(ls);
}

// Refusals decided on the request head: the reply must come while most of the announced body
// is still unsent, so the server cannot have waited for it; and a client that does send its
// whole body still gets the reply rather than a reset connection.
TEST(Hostile, RefusalsComeBeforeTheBody) {
  LiveServer ls({}, addGuardedEcho);
  const std::string tok = "X-App-Token: " + ls.token() + "\r\n";
  const std::string huge = std::to_string(512u << 20);
  struct Case {
    const char* name;
    std::string head;  // request line and headers, without the blank line
    size_t bodySent;   // bytes of the announced body actually sent before reading
    int status;
  };
  const Case cases[] = {
      {"foreign host, huge length", "POST /test/echo HTTP/1.1\r\nHost: attacker.example\r\n" + tok +
                                        "Content-Length: " + huge, 64 << 10, 403},
      {"foreign host on a static path", "PUT / HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: " + huge,
       64 << 10, 403},
      {"no token, huge length", "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + huge, 64 << 10,
       401},
      {"no token, chunked", "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked", 0, 401},
      {"token, over the limit", "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tok +
                                    "Content-Length: " + std::to_string((8u << 20) + 1), 64 << 10, 413},
      {"foreign host waiting for 100", "POST /test/echo HTTP/1.1\r\nHost: attacker.example\r\n" + tok +
                                           "Expect: 100-continue\r\nContent-Length: 100", 0, 403},
      {"no token waiting for 100", "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Expect: 100-continue\r\nContent-Length: 100", 0, 401},
      {"token waiting for 100, over the limit", "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tok +
                                                    "Expect: 100-continue\r\nContent-Length: " + huge, 0, 413},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto raw = rawExchange(ls.port(), tc.head + "\r\n\r\n" + std::string(tc.bodySent, 'x'), 10s);
    EXPECT_EQ(statusOf(raw), tc.status) << raw.substr(0, 200);
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
  }

  // Whole bodies sent by a client that writes everything before it reads: the refusal is
  // read, never a reset, on a fresh connection each time.
  struct Whole {
    const char* name;
    httplib::Headers headers;
    size_t size;
    int status;
  };
  const Whole whole[] = {
      {"foreign host", {{"Host", "attacker.example"}, {"X-App-Token", ls.token()}}, 9u << 20, 403},
      {"no token", {}, 9u << 20, 401},
      {"token, over the limit", ls.authed(), 9u << 20, 413},
      {"token, at the limit", ls.authed(), 8u << 20, 400},  // read whole; not JSON
  };
  for (const auto& w : whole) {
    SCOPED_TRACE(w.name);
    auto c = ls.client();
    auto r = c->Post("/test/echo", w.headers, std::string(w.size, 'x'), "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, w.status);
  }
  expectHealthy(ls);
}

TEST(Hostile, BrokenProtocolDoesNotHarmTheServer) {
  LiveServer ls({}, addGuardedEcho);
  const std::string tok = "X-App-Token: " + ls.token() + "\r\n";
  std::string manyHeaders;
  for (int i = 0; i < 2000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string requests[] = {
      "",
      "\r\n\r\n",
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n",
      std::string("GET /\0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 36),
      "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(100000, 'b') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + manyHeaders + "\r\n",
      "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tok + "Content-Length: -1\r\n\r\n{}",
      "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tok + "Content-Length: abc\r\n\r\n{}",
      "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tok + "Content-Length: 99999999999999999999999\r\n\r\n{}",
      "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tok + "Content-Length: 100\r\n\r\n{}",
      "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
      "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tok +
          "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n{}\r\n0\r\n\r\n",
      "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tok + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}",
      "POST /test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tok +
          "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-1,2-3,4-5\r\n" + tok + "Connection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=999999999-\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::string(5000, '1') + "-\r\n\r\n",
  };
  std::vector<std::thread> threads;
  for (const auto& r : requests) {
    threads.emplace_back([&ls, r] {
      // Whatever the answer, no request may take the server down or hang it.
      auto raw = rawExchange(ls.port(), r, 3s);
      int st = statusOf(raw);
      if (st != 0) {
        EXPECT_TRUE(st == 200 || (st >= 400 && st < 500)) << raw.substr(0, 200);
      }
    });
  }
  for (auto& t : threads) t.join();
  expectHealthy(ls);
}

TEST(Hostile, TricklingHeadsDoNotStarveThePage) {
  // More trickling connections than the server has threads, from the page's own address: the
  // page and a second start's probe are still answered at once, and the trickling connections
  // beyond the waiting limit are closed.
  LiveServer ls;
  Tricklers slow(ls.port(), 80, 300ms);
  std::this_thread::sleep_for(500ms);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    auto c = ls.client();
    c->set_connection_timeout(3s);
    c->set_read_timeout(3s);
    auto page = c->Get("/");
    ASSERT_TRUE(page) << "the page is starved";
    EXPECT_EQ(page->status, 200);
    auto state = c->Get("/api/heartbeat", ls.authed());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_TRUE(app::probeExisting("127.0.0.1:" + std::to_string(ls.port())));
  }
  EXPECT_GE(slow.closedByServer(), 80 - 32);
}

TEST(Hostile, ARequestHeadHasATimeLimitHoweverItTrickles) {
  server::Server srv({});
  server::HttpServer http(srv, {.headTimeout = 600ms});
  auto fd = server::listenLoopback(0);
  ASSERT_TRUE(fd);
  int port = std::stoi(server::socketAddress(*fd).substr(10));
  http.Start(*fd, nullptr);
  // One byte every 100 ms stays under every per-read limit; the head as a whole does not.
  Tricklers slow(port, 1, 100ms);
  EXPECT_TRUE(starloom::testing::eventually([&] { return slow.closedByServer() == 1; }, 5s));
  // A head that arrives whole is unaffected.
  std::string raw = rawExchange(port, get("/api/ping"));
  EXPECT_EQ(statusOf(raw), 200);
}

TEST(Hostile, PathTricksOnStaticFilesAre404) {
  LiveServer ls;
  const char* targets[] = {
      "/../index.html",
      "/..%2findex.html",
      "/%2e%2e/index.html",
      "/%2E%2E%2Fapp.js",
      "/.%2e/.%2e/etc/passwd",
      "/index.html%00",
      "/index.html%00.js",
      "/app.js%00.html",
      "/./index.html",
      "//index.html",
      "/index.html/",
      "/index.html/.",
      "/index.html/..",
      "/..\\index.html",
      "/..%5capp.js",
      "/%5c..%5capp.js",
      "/app.js%20",
      "/app.js.",
      "/APP.JS",
      "/Index.html",
      "/index.html;.css",
      "/%c0%ae%c0%ae/index.html",
      "/%252e%252e/index.html",
      "/web/index.html",
      "/src/server/web/app.js",
      "/.git/config",
      "/CMakeLists.txt",
      "/etc/passwd",
      "/api/../index.html",
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    auto raw = rawExchange(ls.port(), get(t));
    EXPECT_EQ(statusOf(raw), 404) << raw.substr(0, 200);
    EXPECT_EQ(bodyOf(raw), "404 page not found\n");
  }
  // A query string is not part of the path: the file is served as usual.
  auto raw = rawExchange(ls.port(), get("/app.js?v=../../etc/passwd"));
  EXPECT_EQ(statusOf(raw), 200);
  expectHealthy(ls);
}

TEST(PageSecurity, PolicyAdmitsOnlyTheEmbeddedInlineScript) {
  LiveServer ls;
  auto c = ls.client();
  for (const char* p : {"/", "/index.html"}) {
    SCOPED_TRACE(p);
    auto r = c->Get(p);
    ASSERT_TRUE(r);
    auto csp = r->get_header_value("Content-Security-Policy");
    EXPECT_EQ(csp, server::pagePolicy());
    // Scripts: this server and the inline theme script by its hash; nothing inline otherwise.
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
    EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
    EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(csp.find("img-src 'self' https: data:"), std::string::npos);
    // The hashes match the inline scripts of exactly the bytes served.
    for (const auto& h : server::inlineScriptHashes(r->body)) EXPECT_NE(csp.find(h), std::string::npos) << h;
    EXPECT_EQ(server::inlineScriptHashes(r->body).size(), 1u) << "the theme script is the only inline script";
  }
  // Inline event handler attributes would need 'unsafe-inline' (or hashes the browser does
  // not apply to attributes): the page has none.
  for (const auto& f : server::webFiles()) {
    if (f.name != "index.html") continue;
    for (const char* attr : {" onerror=", " onload=", " onclick=", " onchange=", " oninput=", "javascript:"}) {
      EXPECT_EQ(f.data.find(attr), std::string_view::npos) << attr;
    }
  }
}

TEST(PageSecurity, InlineScriptHashes) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> hashes;
  };
  // echo -n 'x' | openssl dgst -sha256 -binary | base64
  const std::string hx = "'sha256-LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE='";
  const std::string hEmpty = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
  const Case cases[] = {
      {"plain", "<script>x</script>", {hx}},
      {"attributes", "<script type=\"text/javascript\">x</script>", {hx}},
      {"upper case", "<SCRIPT>x</SCRIPT>", {hx}},
      {"external is skipped", "<script src=\"/app.js\"></script><script>x</script>", {hx}},
      {"data-src is not src", "<script data-src=\"a\">x</script>", {hx}},
      {"empty body", "<script></script>", {hEmpty}},
      {"other element", "<scripts>x</scripts>", {}},
      {"unterminated", "<script>x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::inlineScriptHashes(c.html), c.hashes);
  }
}
