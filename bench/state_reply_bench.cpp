// The state reply for 5,000 repositories of 10 release files each: server-side time per request
// (the route handler called directly, as the HTTP server calls it), the first request after every
// record changed, and a wrk run against the real server on loopback when wrk is installed.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "config/settings.h"
#include "manager/manager.h"
#include "store/store.h"
#include "support/live_server.h"
#include "support/tempdir.h"

using namespace starloom;
using Clock = std::chrono::steady_clock;

namespace {

const char* const patterns[] = {
    "{}-{}-x86_64-unknown-linux-gnu.tar.gz", "{}-{}-aarch64-unknown-linux-musl.tar.gz",
    "{}_{}_windows_amd64.zip",               "{}-{}-Setup-x64.exe",
    "{}-{}-darwin-arm64.tar.gz",             "{}-{}-universal.dmg",
    "{}_{}_amd64.deb",                       "{}-{}-arm64-v8a.apk",
    "{}-{}.AppImage",                        "{}-{}-checksums.sha256",
};

void fill(store::Store& st, int repos, int round) {
  std::vector<store::RepoMeta> metas;
  for (int i = 0; i < repos; ++i) {
    metas.push_back({fmt::format("owner{}/tool{}", i % 300, i), "A command-line tool that does one thing well",
                     fmt::format("https://github.com/owner{}/tool{}", i % 300, i), (i * 37) % 20000, "Rust",
                     i % 50 == 0, i % 40 == 0, ""});
  }
  st.SyncStarred(metas);
  for (int i = 0; i < repos; ++i) {
    st.Mutate(metas[i].FullName, [&](store::RepoState& r) {
      std::string tool = fmt::format("tool{}", i), ver = fmt::format("v1.{}.{}", i % 40, round);
      r.LatestTag = ver;
      r.LatestName = "Release " + ver;
      r.SeenTag = i % 7 == 0 ? "v0.9" : ver;
      r.ReleaseURL = fmt::format("https://github.com/o/{}/releases/tag/{}", tool, ver);
      r.PublishedAt = fmt::format("2024-{:02}-{:02}T10:00:00Z", 1 + i % 12, 1 + i % 28);
      r.ETag = "W/\"0123456789abcdef0123456789abcdef\"";
      r.CheckedAt = "2024-06-01T00:00:00Z";
      r.Assets.clear();
      for (const char* p : patterns) {
        std::string file = fmt::format(fmt::runtime(p), tool, ver);
        r.Assets.push_back({file, 12345678, fmt::format("https://github.com/o/{}/releases/download/{}/{}", tool, ver, file),
                            "application/octet-stream"});
      }
      r.Releases = {{ver, "Release " + ver, r.PublishedAt, r.ReleaseURL, false}};
    });
  }
}

double stateOnce(server::Server& srv, const std::string& token, size_t* bytes) {
  httplib::Request req;
  req.method = "GET";
  req.path = "/api/state";
  req.target = "/api/state";
  req.headers.emplace("Host", "127.0.0.1:1");
  req.headers.emplace("X-App-Token", token);
  httplib::Response res;
  auto t0 = Clock::now();
  srv.Handler(req, res);
  // A streamed reply is produced while it is written: drain it into a sink that drops it.
  size_t n = res.body.size();
  if (res.content_provider_) {
    httplib::DataSink sink;
    sink.write = [&](const char*, size_t len) {
      n += len;
      return true;
    };
    sink.is_writable = [] { return true; };
    while (n < res.content_length_ && res.content_provider_(n, res.content_length_ - n, sink)) {
    }
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (bytes) *bytes = n;
  if (res.status != 200) std::fprintf(stderr, "status %d\n", res.status);
  return ms;
}

void runWrk(int port, const std::string& token) {
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    std::printf("wrk not installed; skipped\n");
    return;
  }
  std::string url = fmt::format("http://127.0.0.1:{}/api/state", port);
  std::string header = "X-App-Token: " + token;
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execl("/usr/bin/wrk", "wrk", "-t2", "-c8", "-d10s", "--latency", "-H", header.c_str(), url.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::printf("wrk -t2 -c8 -d10s (the token header only; loopback):\n%s", out.c_str());
}

}  // namespace

int main() {
  if (std::getenv("SLM_MALLOPT")) {
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }
  const int repos = 5000;
  testing::TempDir tmp;
  auto st = std::move(*store::Store::Open(tmp.path() / "state.json", {}));
  fill(*st, repos, 0);

  config::Config cfg = config::Config::Defaults();
  cfg.Token = "ghp_bench";
  cfg.APIBase = "http://127.0.0.1:9";
  auto settings = std::make_shared<config::Settings>(cfg, "");
  manager::Manager mgr(settings, *st, {}, {});
  server::Options opt;
  opt.Settings = settings;
  opt.Manager = &mgr;
  opt.Store = st.get();
  testsupport::LiveServer live(std::move(opt));

  size_t bytes = 0;
  double cold = stateOnce(live.srv(), live.token(), &bytes);
  std::vector<double> warm;
  int rounds = std::getenv("SLM_BENCH_ROUNDS") ? std::atoi(std::getenv("SLM_BENCH_ROUNDS")) : 50;
  rounds = std::max(rounds, 1);
  for (int i = 0; i < rounds; ++i) warm.push_back(stateOnce(live.srv(), live.token(), nullptr));
  std::sort(warm.begin(), warm.end());
  std::printf("state reply: %d repositories x 10 files, %zu bytes\n", repos, bytes);
  std::printf("  first request (every view built): %.1f ms\n", cold);
  std::printf("  later requests, server side: median %.2f ms, p90 %.2f ms, max %.2f ms (50 requests)\n",
              warm[warm.size() / 2], warm[warm.size() * 9 / 10], warm.back());

  // Every record replaced, as after a refresh: the next request rebuilds every view.
  fill(*st, repos, 1);
  double rebuilt = stateOnce(live.srv(), live.token(), nullptr);
  double after = stateOnce(live.srv(), live.token(), nullptr);
  std::printf("  after every record changed: first %.1f ms, next %.2f ms\n", rebuilt, after);

  if (!std::getenv("SLM_BENCH_NO_WRK")) runWrk(live.port(), live.token());
  return 0;
}
