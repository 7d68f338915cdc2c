#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// A 256 MiB release file over a slow link that breaks often: the file server caps each
// connection at 4 MiB/s and the link as a whole at 32 MiB/s, and cuts every connection after
// 20 MiB. The Downloader with 1, 4 and 8 connections against the usual way to fetch such a
// file by hand, `curl --retry 20 -C -` run again until the file is whole, on the same server in
// the same run. Prints each time, the throughput ratios (1 and 4 connections against curl, 8
// against the link), the bytes the server sent for each (as a multiple of the file size) and
// whether each file matched its SHA-256. Exit status 1 when a ratio is below its target
// (0.95x curl, 3.5x curl, 0.85x the link), a file does not verify or more than 1.02 times the
// file was fetched. SLM_BENCH_MIB sets another file size for a quick look.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "download_bench_common.h"
#include "config/settings.h"
#include "download/downloader.h"
#include "support/file_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace download = starloom::download;
namespace config = starloom::config;
using starloom::testsupport::FileServer;
using starloom::testsupport::Reply;

namespace {

constexpr std::uint64_t MiB = 1 << 20;
std::uint64_t Size = 256 * MiB;  // SLM_BENCH_MIB replaces it
constexpr std::uint64_t PerConnection = 4 * MiB;  // bytes per second
constexpr std::uint64_t Link = 32 * MiB;          // bytes per second
constexpr std::uint64_t CutEvery = 20 * MiB;
constexpr double MinRatio1 = 0.95;   // one connection against curl
constexpr double MinRatio4 = 3.5;    // four connections against curl
constexpr double MinLinkShare8 = 0.85;  // eight connections against the link
constexpr double MaxFetched = 1.02;

std::string fileDigest(const fs::path& p) {
  auto text = starloom::base::readFile(p);
  if (!text) return "";
  return "sha256:" + starloom::base::digestHex(starloom::base::sha256(*text));
}

// Seconds until `curl --retry 20 -C -` has the whole file, run again after every break.
double runCurl(const std::string& url, const fs::path& out, int& runs) {
  auto t0 = Clock::now();
  for (runs = 1; runs <= 200; ++runs) {
    pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-s", "--retry", "20", "-C", "-", "-o", out.c_str(), "--noproxy", "*", url.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::file_size(out, ec) == Size) break;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Run {
  double secs = -1;
  bool verified = false;
  int attempts = 0;
};

Run runDownloader(const std::string& url, const fs::path& dir, const std::string& digest, int connections) {
  std::mutex mu;
  download::Task last;
  download::Options o;
  config::Config cfg = config::Config::Defaults();
  cfg.ProxyMode = config::ProxyNone;
  cfg.DownloadDir = dir.string();
  cfg.DownloadConnections = connections;
  o.settings = std::make_shared<config::Settings>(cfg, "");
  o.emit = [&](const download::Task& t) {
    std::lock_guard lock(mu);
    last = t;
  };
  download::Downloader d(std::move(o));
  Run r;
  auto t0 = Clock::now();
  auto task = d.Start("", url, "big.bin", digest, static_cast<std::int64_t>(Size));
  if (!task) {
    fmt::print(stderr, "start: {}\n", task.error().text);
    return r;
  }
  for (;;) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    if (last.finished()) break;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (last.Status != "done") {
    fmt::print(stderr, "download: {} {}\n", last.Status, last.Error);
    return r;
  }
  r.secs = secs;
  r.attempts = last.Attempt;
  r.verified = last.Verified && fileDigest(task->Path) == digest;
  return r;
}

}  // namespace

int main() {
  if (const char* m = std::getenv("SLM_BENCH_MIB"); m && std::atoi(m) > 0) Size = std::uint64_t(std::atoi(m)) * MiB;
  fs::path tmp = starloom::bench::scratchDir() / fmt::format("slm-resume-bench-{}", getpid());
  fs::create_directories(tmp);
  FileServer server;
  server.setLinkRate(Link);
  Reply big{.cutAfter = CutEvery, .generated = Size, .ranges = true, .etag = "\"big-1\"", .rate = PerConnection};
  const std::string digest = starloom::bench::generatedBodyDigest(Size);
  const double mib = double(Size) / double(MiB);

  server.serve("/curl.bin", big);
  int curlRuns = 0;
  double c = runCurl(server.url("/curl.bin"), tmp / "curl.bin", curlRuns);
  bool curlWhole = fileDigest(tmp / "curl.bin") == digest;
  fs::remove(tmp / "curl.bin");
  double fetchedCurl = double(server.sent("/curl.bin")) / double(Size);
  fmt::print("curl --retry 20 -C - (again until whole): {:.1f} s, {:.2f} MiB/s, {} runs, fetched {:.3f}x, file {}\n", c,
             mib / c, curlRuns, fetchedCurl, curlWhole ? "whole" : "WRONG");

  bool ok = curlWhole;
  for (int n : {1, 4, 8}) {
    std::string path = fmt::format("/c{}.bin", n);
    server.serve(path, big);
    Run ours = runDownloader(server.url(path), tmp / fmt::format("c{}", n), digest, n);
    fs::remove_all(tmp / fmt::format("c{}", n));
    if (ours.secs < 0) {
      fmt::print("Downloader, {} connections: failed\n", n);
      ok = false;
      continue;
    }
    double fetched = double(server.sent(path)) / double(Size);
    double rate = mib / ours.secs;
    std::string figure;
    bool met = false;
    if (n == 8) {
      double share = rate / (double(Link) / double(MiB));
      figure = fmt::format("ratio {:.2f}x the link's {} MiB/s (need >= {:.2f})", share, Link / MiB, MinLinkShare8);
      met = share >= MinLinkShare8;
    } else {
      double ratio = c / ours.secs;
      double need = n == 1 ? MinRatio1 : MinRatio4;
      figure = fmt::format("ratio {:.2f}x curl (need >= {:.2f})", ratio, need);
      met = ratio >= need;
    }
    fmt::print("Downloader, {} connection{}: {:.1f} s, {:.2f} MiB/s, {} attempts, {}; fetched {:.3f}x (limit {:.2f}); "
               "SHA-256 {}\n",
               n, n == 1 ? "" : "s", ours.secs, rate, ours.attempts, figure, fetched, MaxFetched,
               ours.verified ? "verified" : "MISMATCH");
    ok = ok && met && ours.verified && fetched <= MaxFetched;
  }
  fs::remove_all(tmp);
  fmt::print("{:.0f} MiB over a link cut every {} MiB ({} MiB/s per connection, {} MiB/s link)\n", mib, CutEvery / MiB,
             PerConnection / MiB, Link / MiB);
  return ok ? 0 : 1;
}
