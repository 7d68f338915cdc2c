#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "net/http.h"
#include "net/settings_client.h"
#include "net/token.h"
#include "base/strings.h"
#include "base/url.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/test_server.h"

namespace starloom {
namespace {

using base::Context;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::LoopbackServer;
using testsupport::RawServer;
using testsupport::SilentListener;

// Sets or clears environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  ~ScopedEnv() {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n, v->c_str(), 1);
      else ::unsetenv(n);
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Sanitizer builds run everything several times slower; timing bounds stretch with them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlow = 5;
#else
constexpr int kSlow = 1;
#endif

net::Request get(std::string url, std::vector<net::Header> headers = {}) {
  net::Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

net::Request limited(std::string url, std::size_t maxBody) {
  net::Request r = get(std::move(url));
  r.maxBody = maxBody;
  return r;
}

net::ClientOptions direct() {
  net::ClientOptions o;
  o.proxyMode = "none";
  return o;
}

net::HttpClient directClient(std::chrono::milliseconds timeout = 0ms) {
  net::ClientOptions o = direct();
  o.timeout = timeout;
  return net::HttpClient(o);
}

// Where the hosting service's token may go: its own API only, never a mirror or a look-alike.
TEST(Token, GoesOnlyToTheAPIItBelongsTo) {
  EXPECT_EQ(net::sendableToken("  ghp_x \n"), "ghp_x");
  const std::string api = "https://api.example.test";
  struct Case {
    const char* name;
    std::string token, url;
    bool mirror;
    bool sent;
  };
  const Case cases[] = {
      {"an asset of the API", "ghp_x", api + "/repos/o/r/releases/assets/1", false, true},
      {"no token", "", api + "/repos/o/r/releases/assets/1", false, false},
      {"through a mirror", "ghp_x", api + "/repos/o/r/releases/assets/1", true, false},
      {"the release page host", "ghp_x", "https://example.test/o/r/releases/download/v1/a.zip", false, false},
      {"a host that only starts the same", "ghp_x", api + ".evil.test/x", false, false},
      {"the base itself", "ghp_x", api, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = net::bearerFor(c.token, c.url, api, c.mirror);
    ASSERT_EQ(h.has_value(), c.sent);
    if (h) {
      EXPECT_EQ(h->name, "Authorization");
      EXPECT_EQ(h->value, "Bearer ghp_x");
    }
  }
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  LoopbackServer s;
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Method", req.method);
    res.set_header("X-Custom", req.get_header_value("X-Custom"));
    res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
    res.set_content(req.method == "HEAD" ? "" : "got:" + req.body, "text/plain");
  };
  s.http().Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Delete("/echo", echo);
  s.http().Options("/echo", echo);
  s.start();

  struct Case {
    std::string method, body, wantBody;
  };
  Case cases[] = {
      {"GET", "", "got:"},
      {"POST", R"({"a":1})", R"(got:{"a":1})"},
      {"PUT", "xyz", "got:xyz"},
      {"DELETE", "", "got:"},
  };
  auto c = directClient();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    net::Request req = get(s.url("/echo"), {{"X-Custom", "v 1"}});
    req.method = tc.method;
    req.body = tc.body;
    auto r = c.Do(Context::background(), req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->header("x-method"), tc.method);
    EXPECT_EQ(r->header("X-METHOD"), tc.method) << "header names compare without case";
    EXPECT_EQ(r->header("x-custom"), "v 1");
    // libcurl's form content type must not be invented for a raw body.
    EXPECT_EQ(r->header("x-content-type"), "");
    EXPECT_EQ(r->body, tc.wantBody);
    EXPECT_EQ(r->url, s.url("/echo"));
    for (auto& h : r->headers) EXPECT_EQ(h.name, base::toLowerASCII(h.name));
  }
}

TEST(HttpClient, DecodesCompressedRepliesAndDropsTheirLength) {
  LoopbackServer s;
  std::string big(100000, 'a');
  s.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  s.start();
  auto c = directClient();
  auto r = c.Do(Context::background(), get(s.url("/big")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, big);
  EXPECT_EQ(r->header("content-encoding"), "");
  EXPECT_EQ(r->header("content-length"), "");

  // A ranged request gets the bytes as sent, length included.
  auto ranged = c.Do(Context::background(), get(s.url("/big"), {{"Range", "bytes=0-9"}}));
  ASSERT_TRUE(ranged) << ranged.error().text;
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "aaaaaaaaaa");
  EXPECT_EQ(ranged->header("content-length"), "10");
}

TEST(HttpClient, FollowsRedirectsAndKeepsAuthorizationOnTheSameHostOnly) {
  LoopbackServer other;  // reached by another host name
  std::mutex mu;
  std::vector<std::string> otherAuth;
  other.http().Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    otherAuth.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
    res.set_content("landed", "text/plain");
  });
  other.start();

  LoopbackServer s;
  std::vector<std::string> sameAuth;
  s.http().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    {
      std::lock_guard lock(mu);
      sameAuth.push_back(req.get_header_value("Authorization"));
    }
    res.set_redirect(n > 0 ? "/hop/" + std::to_string(n - 1) : "/done");
  });
  s.http().Get("/done", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    sameAuth.push_back(req.get_header_value("Authorization"));
    res.set_content("done", "text/plain");
  });
  s.http().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(other.port()) + "/land");
  });
  s.start();

  auto c = directClient();
  const net::Header auth{"Authorization", "Bearer secret"};

  // 10 redirects in a row are followed.
  auto r = c.Do(Context::background(), get(s.url("/hop/9"), {auth}));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->url, s.url("/done"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sameAuth.size(), 11u);
    for (auto& a : sameAuth) EXPECT_EQ(a, "Bearer secret");
  }

  // An 11th is refused.
  auto tooMany = c.Do(Context::background(), get(s.url("/hop/10")));
  ASSERT_FALSE(tooMany);

  auto away = c.Do(Context::background(), get(s.url("/away"), {auth}));
  ASSERT_TRUE(away) << away.error().text;
  EXPECT_EQ(away->body, "landed");
  std::lock_guard lock(mu);
  ASSERT_EQ(otherAuth.size(), 1u);
  EXPECT_EQ(otherAuth[0], "<none>") << "the token must not reach another host";
}

TEST(HttpClient, StreamsStopsAndCutsBodies) {
  LoopbackServer s;
  std::string payload(300000, 'x');
  s.http().Get("/data", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Kind", "data");
    res.set_content(payload, "application/octet-stream");
  });
  s.start();
  auto c = directClient();

  {
    SCOPED_TRACE("onHeaders false ends the transfer with the headers");
    int calls = 0;
    net::Request req = get(s.url("/data"));
    req.onHeaders = [&](const net::Response& r) {
      ++calls;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("x-kind"), "data");
      return false;
    };
    auto r = c.Do(Context::background(), req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("x-kind"), "data");
    EXPECT_TRUE(r->body.empty());
  }
  {
    SCOPED_TRACE("onData receives every byte, headers first");
    std::string got;
    bool headersFirst = false;
    net::Request req = get(s.url("/data"));
    req.onHeaders = [&](const net::Response&) {
      headersFirst = got.empty();
      return true;
    };
    req.onData = [&](std::string_view d) {
      got.append(d);
      return true;
    };
    auto r = c.Do(Context::background(), req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(headersFirst);
    EXPECT_EQ(got, payload);
    EXPECT_TRUE(r->body.empty());
  }
  {
    SCOPED_TRACE("onData false is an error");
    net::Request req = get(s.url("/data"));
    req.onData = [](std::string_view) { return false; };
    EXPECT_FALSE(c.Do(Context::background(), req));
  }
  {
    SCOPED_TRACE("maxBody cuts without an error");
    auto r = c.Do(Context::background(), limited(s.url("/data"), 1000));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, payload.substr(0, 1000));
    EXPECT_TRUE(r->truncated);
    auto whole = c.Do(Context::background(), limited(s.url("/data"), payload.size()));
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->body.size(), payload.size());
    EXPECT_FALSE(whole->truncated);
  }
}

TEST(HttpClient, ReusesConnectionsWithinAThread) {
  LoopbackServer s;
  s.http().set_keep_alive_max_count(100);
  s.http().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  s.start();
  auto c = directClient();
  auto a = c.Do(Context::background(), get(s.url("/port")));
  auto b = c.Do(Context::background(), get(s.url("/port")));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body) << "the second request should ride the first one's connection";
}

TEST(HttpClient, ServesManyThreadsAtOnce) {
  LoopbackServer s(32);
  s.http().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1], "text/plain");
  });
  s.start();
  auto c = directClient();
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        std::string n = std::to_string(i * 100 + k);
        auto r = c.Do(Context::background(), get(s.url("/n/" + n)));
        if (r && r->body == n) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 160);
}

TEST(HttpClient, TransportFailuresAreErrors) {
  auto c = directClient();
  int port = 0;
  {
    SilentListener probe;  // a port that was free a moment ago and is closed now
    port = probe.port();
  }
  struct Case {
    std::string name, url;
  };
  Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(port) + "/"},
      {"bad scheme", "ftp://127.0.0.1/"},
      {"malformed", "http://[::1/"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.Do(Context::background(), get(tc.url));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
  }
}

// A server that sends headers promising a body and then goes quiet.
RawServer stallingBodyServer() {
  return RawServer([](int fd, const std::atomic<bool>& stopping) {
    RawServer::readRequestHead(fd, stopping);
    RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    while (!stopping) std::this_thread::sleep_for(10ms);
  });
}

// Reads whatever arrives (a TLS hello) and never answers.
RawServer mutePeer() {
  return RawServer([](int fd, const std::atomic<bool>& stopping) {
    char buf[1024];
    while (!stopping) {
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return;
      std::this_thread::sleep_for(10ms);
    }
  });
}

TEST(HttpClient, CancelEndsATransferWithin200msAtAnyStage) {
  SilentListener silent;
  RawServer stalling = stallingBodyServer();
  RawServer mute = mutePeer();
  struct Case {
    std::string name, url;
  };
  Case cases[] = {
      {"awaiting headers", silent.url("/")},
      {"reading the body", stalling.url("/")},
      {"TLS handshake", "https://127.0.0.1:" + std::to_string(mute.port()) + "/"},
  };
  auto c = directClient();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A loaded machine can stall any thread for a while; a missing wake-up would miss every time.
    auto best = Clock::duration::max();
    for (int attempt = 0; attempt < 3 && best >= 200ms * kSlow; ++attempt) {
      auto ctx = Context::withCancel(Context::background());
      std::atomic<Clock::time_point::rep> cancelledAt{0};
      std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancelledAt = Clock::now().time_since_epoch().count();
        ctx->cancel();
      });
      auto r = c.Do(ctx, get(tc.url));
      auto ended = Clock::now();
      canceller.join();
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::is(r.error(), base::Canceled)) << r.error().text;
      best = std::min(best, ended - Clock::time_point(Clock::duration(cancelledAt.load())));
    }
    EXPECT_LT(best, 200ms * kSlow) << std::chrono::duration_cast<std::chrono::milliseconds>(best).count() << " ms";
  }
}

TEST(HttpClient, TimeLimitsEndTransfers) {
  SilentListener silent;
  RawServer mute = mutePeer();
  std::string tlsURL = "https://127.0.0.1:" + std::to_string(mute.port()) + "/";
  struct Case {
    std::string name, url;
    net::ClientOptions opts;
    std::chrono::milliseconds ctxTimeout;
    bool deadline;  // DeadlineExceeded underneath
    std::string text;
    std::chrono::milliseconds atLeast, atMost;
  };
  net::ClientOptions overall = direct(), none = direct(), shortHeaders = direct(), shortHandshake = direct();
  overall.timeout = 1000ms;
  shortHeaders.headerTimeout = 300ms;
  shortHandshake.handshakeTimeout = 300ms;
  Case cases[] = {
      {"overall limit", silent.url("/"), overall, 0ms, true, "context deadline exceeded", 1000ms, 1900ms},
      {"context deadline", silent.url("/"), none, 400ms, true, "context deadline exceeded", 400ms, 1300ms},
      {"reply headers", silent.url("/"), shortHeaders, 0ms, false, "等待响应头超时", 300ms, 1200ms},
      {"TLS handshake", tlsURL, shortHandshake, 0ms, false, "TLS 握手超时", 300ms, 1200ms},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    net::HttpClient c(tc.opts);
    auto ctx = tc.ctxTimeout.count() > 0 ? Context::withTimeout(Context::background(), tc.ctxTimeout)
                                         : Context::background();
    auto start = Clock::now();
    auto r = c.Do(ctx, get(tc.url));
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(base::is(r.error(), base::DeadlineExceeded), tc.deadline) << r.error().text;
    EXPECT_TRUE(r.error().text.ends_with(tc.text)) << r.error().text;
    EXPECT_GE(took, tc.atLeast);
    EXPECT_LE(took, tc.atMost * kSlow);
  }
}

TEST(HttpClient, AlreadyCancelledContextSendsNothing) {
  std::atomic<int> hits{0};
  LoopbackServer s;
  s.http().Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  s.start();
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto r = directClient().Do(ctx, get(s.url("/")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::Canceled));
  EXPECT_EQ(hits.load(), 0);
}

TEST(ProxySelection, FollowsModeEnvironmentAndExclusions) {
  struct Case {
    std::string name, mode, custom;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url, want;
  };
  Case cases[] = {
      {"none ignores the environment", "none", "", {{"HTTP_PROXY", "http://p:1"}}, "http://example.com/", ""},
      {"custom for every request", "custom", "http://c:8080", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1/", "http://c:8080"},
      {"custom socks5 resolves remotely", "custom", "socks5://c:1080", {}, "https://example.com/", "socks5h://c:1080"},
      {"custom socks5h kept", "custom", "socks5h://c:1080", {}, "https://example.com/", "socks5h://c:1080"},
      {"custom unparsable means direct", "custom", "", {{"HTTPS_PROXY", "http://p:1"}}, "https://example.com/", ""},
      {"system without variables", "system", "", {}, "https://example.com/", ""},
      {"system upper-case HTTP_PROXY", "system", "", {{"HTTP_PROXY", "http://up:1"}}, "http://example.com/", "http://up:1"},
      {"system lower-case http_proxy", "system", "", {{"http_proxy", "http://low:1"}}, "http://example.com/", "http://low:1"},
      {"system upper case wins", "system", "", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://example.com/", "http://up:1"},
      {"system https uses HTTPS_PROXY", "system", "", {{"HTTP_PROXY", "http://h:1"}, {"HTTPS_PROXY", "http://s:2"}}, "https://example.com/", "http://s:2"},
      {"system https without HTTPS_PROXY", "system", "", {{"HTTP_PROXY", "http://h:1"}}, "https://example.com/", ""},
      {"system lower-case https_proxy", "system", "", {{"https_proxy", "http://s:2"}}, "https://example.com/", "http://s:2"},
      {"system address without scheme", "system", "", {{"HTTP_PROXY", "p:3128"}}, "http://example.com/", "http://p:3128"},
      {"system socks5", "system", "", {{"HTTPS_PROXY", "socks5://s:1080"}}, "https://example.com/", "socks5h://s:1080"},
      {"system never for 127.0.0.1", "system", "", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:8080/", ""},
      {"system never for localhost", "system", "", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost/", ""},
      {"system never for ::1", "system", "", {{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:80/", ""},
      {"NO_PROXY exact", "system", "", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.com, example.com"}}, "http://example.com/", ""},
      {"NO_PROXY subdomain", "system", "", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "http://api.example.com/", ""},
      {"NO_PROXY not a suffix of a label", "system", "", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://badexample.com/", "http://p:1"},
      {"no_proxy lower case", "system", "", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "http://example.com/", ""},
      {"NO_PROXY star", "system", "", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://example.com/", ""},
      {"NO_PROXY CIDR", "system", "", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {"NO_PROXY CIDR miss", "system", "", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.1.2.3/", "http://p:1"},
      {"NO_PROXY with port", "system", "", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com/", ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv env;
    for (auto& [k, v] : tc.env) env.set(k, v);
    net::ClientOptions o;
    o.proxyMode = tc.mode;
    o.proxyUrl = tc.custom;
    EXPECT_EQ(net::proxyFor(o, tc.url), tc.want);
  }
}

TEST(ProxySelection, ConfigBuildsSelectorsAndClients) {
  ScopedEnv env;
  env.set("HTTPS_PROXY", "http://sys:3128");
  struct Case {
    std::string name, mode, proxyURL;
    bool hasSelector;
    std::string want, clientMode, clientURL;
  };
  Case cases[] = {
      {"none", "none", "http://x:1", false, "", "none", ""},
      {"custom", "custom", "socks5://x:1080", true, "socks5h://x:1080", "custom", "socks5://x:1080"},
      {"custom without scheme", "custom", "x:8080", true, "http://x:8080", "custom", "http://x:8080"},
      {"custom unparsable", "custom", "ftp://x:1", false, "", "custom", ""},
      {"system", "system", "", true, "http://sys:3128", "system", ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config cfg;
    cfg.ProxyMode = tc.mode;
    cfg.ProxyURL = tc.proxyURL;
    auto sel = net::proxyFuncFor(cfg);
    EXPECT_EQ(static_cast<bool>(sel), tc.hasSelector);
    if (sel) {
      EXPECT_EQ(sel("https://api.example.com/x"), tc.want);
    }
    auto hc = net::clientFor(cfg, 1500ms);
    ASSERT_TRUE(hc);
    EXPECT_EQ(hc->options().proxyMode, tc.clientMode);
    EXPECT_EQ(hc->options().proxyUrl, tc.clientURL);
    EXPECT_EQ(hc->options().timeout, 1500ms);
  }
}

TEST(URLHelpers, EscapesOneSegmentAndKnowsLoopback) {
  EXPECT_EQ(base::escapePathSegment("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(base::escapePathSegment("a/b c%?#"), "a%2Fb%20c%25%3F%23");
  EXPECT_EQ(base::escapePathSegment("é"), "%C3%A9");
  for (const char* h : {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(base::isLoopbackHost(h)) << h;
  for (const char* h : {"example.com", "128.0.0.1", "10.0.0.1", "::2", "localhost.example.com"})
    EXPECT_FALSE(base::isLoopbackHost(h)) << h;
}

// ---- Real proxies on loopback ----

int freePort() {
  SilentListener probe;  // closed again when it goes out of scope
  return probe.port();
}

bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// An IPv4 address of this machine that is not loopback, or "".
std::string externalAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) && !base::isLoopbackHost(buf)) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

// What the target server saw of the last request.
struct Seen {
  std::mutex mu;
  std::string via, peer;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get("/who", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(seen_.mu);
      seen_.via = req.get_header_value("Via");
      seen_.peer = req.remote_addr;
      res.set_content("ok", "text/plain");
    });
    server_.start();
    external_ = externalAddress();
  }

  // Sends one request through a client built from the settings; true when it succeeded.
  void fetch(const std::string& mode, const std::string& proxyURL, const std::string& host) {
    config::Config cfg;
    cfg.ProxyMode = mode;
    cfg.ProxyURL = proxyURL;
    {
      std::lock_guard lock(seen_.mu);
      seen_.via.clear();
      seen_.peer.clear();
    }
    auto r = net::clientFor(cfg, 5000ms)->Do(Context::background(), get("http://" + host + ":" + std::to_string(server_.port()) + "/who"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "ok");
  }
  std::string via() {
    std::lock_guard lock(seen_.mu);
    return seen_.via;
  }
  std::string peer() {
    std::lock_guard lock(seen_.mu);
    return seen_.peer;
  }

  LoopbackServer server_{8, "0.0.0.0"};
  Seen seen_;
  std::string external_;
};

TEST_F(ProxyTest, HttpProxyCarriesRequestsInCustomAndSystemModes) {
  testing::TempDir dir;
  int port = freePort();
  {
    std::ofstream conf(dir.path() / "tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
         << "ViaProxyName \"slm-test-proxy\"\nLogLevel Info\n";
  }
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy)";
  testing::Process proxy({"/usr/bin/tinyproxy", "-d", "-c", (dir.path() / "tinyproxy.conf").string()}, {}, dir.path());
  ASSERT_TRUE(testing::eventually([&] { return accepting(port); }, 5000ms)) << proxy.stdoutText() << proxy.stderrText();
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string name, mode, custom;
    std::vector<std::pair<const char*, std::string>> env;
    bool external;  // target the machine's own non-loopback address
    bool proxied;
  };
  Case cases[] = {
      {"custom", "custom", proxyURL, {}, false, true},
      {"custom without scheme", "custom", "127.0.0.1:" + std::to_string(port), {}, false, true},
      {"custom ignores NO_PROXY", "custom", proxyURL, {{"NO_PROXY", "*"}}, false, true},
      {"custom unparsable is direct", "custom", "ftp://127.0.0.1:1", {{"HTTP_PROXY", proxyURL}}, true, false},
      {"system HTTP_PROXY", "system", "", {{"HTTP_PROXY", proxyURL}}, true, true},
      {"system http_proxy", "system", "", {{"http_proxy", proxyURL}}, true, true},
      {"system HTTPS_PROXY only is direct for http", "system", "", {{"HTTPS_PROXY", proxyURL}}, true, false},
      {"system loopback is direct", "system", "", {{"HTTP_PROXY", proxyURL}}, false, false},
      {"system NO_PROXY", "system", "", {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "EXTERNAL"}}, true, false},
      {"system without variables", "system", "", {}, true, false},
      {"none", "none", "", {{"HTTP_PROXY", proxyURL}, {"http_proxy", proxyURL}}, true, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.external && external_.empty()) {
      ADD_FAILURE() << "no non-loopback address on this machine; cannot show system-mode proxying";
      continue;
    }
    ScopedEnv env;
    for (auto& [k, v] : tc.env) env.set(k, v == "EXTERNAL" ? external_ : v);
    fetch(tc.mode, tc.custom, tc.external ? external_ : "127.0.0.1");
    if (tc.proxied) {
      EXPECT_NE(via().find("slm-test-proxy"), std::string::npos) << "Via: " << via();
    } else {
      EXPECT_EQ(via(), "");
    }
  }
}

TEST_F(ProxyTest, SocksProxyResolvesNamesAndCarriesRequests) {
  if (::access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed (apt-get install microsocks)";
  testing::TempDir dir;
  int port = freePort();
  // Outgoing connections leave from 127.0.0.2, so the target can tell proxied requests apart.
  testing::Process proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.2"}, {},
                         dir.path());
  ASSERT_TRUE(testing::eventually([&] { return accepting(port); }, 5000ms));
  const std::string at = "127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string name, mode, custom;
    std::vector<std::pair<const char*, std::string>> env;
    std::string host;  // "EXTERNAL" = the machine's own non-loopback address
    bool proxied;
  };
  Case cases[] = {
      {"custom socks5 hands over the name", "custom", "socks5://" + at, {}, "localhost", true},
      {"custom socks5h", "custom", "socks5h://" + at, {}, "localhost", true},
      {"system socks5 in HTTP_PROXY", "system", "", {{"HTTP_PROXY", "socks5://" + at}}, "EXTERNAL", true},
      {"none", "none", "", {{"HTTP_PROXY", "socks5://" + at}}, "EXTERNAL", false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.host == "EXTERNAL" && external_.empty()) {
      ADD_FAILURE() << "no non-loopback address on this machine; cannot show system-mode proxying";
      continue;
    }
    std::string host = tc.host == "EXTERNAL" ? external_ : tc.host;
    ScopedEnv env;
    for (auto& [k, v] : tc.env) env.set(k, v);
    fetch(tc.mode, tc.custom, host);
    if (tc.proxied) {
      EXPECT_EQ(peer(), "127.0.0.2");
      // microsocks logs the address it was asked for: the name itself, not a local lookup.
      std::string target = "connected to " + host + ":" + std::to_string(server_.port());
      EXPECT_TRUE(testing::eventually([&] { return (proxy.stdoutText() + proxy.stderrText()).find(target) != std::string::npos; }, 2000ms))
          << proxy.stdoutText() << proxy.stderrText();
    } else {
      EXPECT_NE(peer(), "127.0.0.2");
    }
  }
}

}  // namespace
}  // namespace starloom
