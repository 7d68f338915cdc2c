// One 1 GiB download from a loopback server, through the Downloader (checking the file against
// its SHA-256 digest as it writes) and through `curl -o`, alternately, in the same run. Prints
// both throughputs per round, the median of the per-round ratios (Downloader / curl) and how far
// the resident memory grew while the Downloader ran. Exit status 1 when the ratio is below 0.95
// or the memory grew by more than 64 MiB. Files go to SLM_BENCH_DIR, else /dev/shm when present (a disk's write-back makes
// both sides swing by a factor of two from run to run), else the temporary folder.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "download_bench_common.h"
#include "config/settings.h"
#include "download/downloader.h"
#include "net/http.h"
#include "support/file_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace download = starloom::download;
namespace net = starloom::net;
namespace config = starloom::config;
using starloom::testsupport::FileServer;
using starloom::testsupport::Reply;

namespace {

constexpr std::uint64_t Size = std::uint64_t(1) << 30;
constexpr int Rounds = 5;
constexpr double MinRatio = 0.95;
constexpr long MaxGrowthKiB = 64 * 1024;

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

bool checkFile(const fs::path& p) {
  std::error_code ec;
  if (fs::file_size(p, ec) != Size) return false;
  std::ifstream in(p, std::ios::binary);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 64; ++i) {
    std::uint64_t off = rng() % Size;
    in.seekg(static_cast<std::streamoff>(off));
    char c = 0;
    in.get(c);
    if (c != starloom::testsupport::patternByte(off)) return false;
  }
  return true;
}

// Seconds taken by `curl -s -o out url`, or a negative value on failure.
double runCurl(const std::string& url, const fs::path& out) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", out.c_str(), "--noproxy", "*", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !checkFile(out)) return -1;
  return secs;
}

struct DownloaderRun {
  double secs = -1;
  long rssBefore = 0;
  long rssMax = 0;
  int emissions = 0;
};

DownloaderRun runDownloader(const std::string& url, const fs::path& dir, const std::string& digest) {
  std::mutex mu;
  std::string finalStatus, finalError;
  bool verified = false;
  Clock::time_point end;
  int emissions = 0;
  download::Options o;
  config::Config cfg = config::Config::Defaults();
  cfg.ProxyMode = config::ProxyNone;
  cfg.DownloadDir = dir.string();
  o.settings = std::make_shared<config::Settings>(cfg, "");
  o.emit = [&](const download::Task& t) {
    std::lock_guard lock(mu);
    ++emissions;
    if (t.finished()) {
      finalStatus = t.Status;
      finalError = t.Error;
      verified = t.Verified;
      end = Clock::now();
    }
  };
  download::Downloader d(std::move(o));
  DownloaderRun r;
  r.rssBefore = r.rssMax = rssKiB();
  auto t0 = Clock::now();
  auto task = d.Start("", url, "big.bin", digest);
  if (!task) {
    fmt::print(stderr, "start: {}\n", task.error().text);
    return r;
  }
  for (;;) {
    std::this_thread::sleep_for(20ms);
    r.rssMax = std::max(r.rssMax, rssKiB());
    std::lock_guard lock(mu);
    if (!finalStatus.empty()) break;
  }
  r.emissions = emissions;
  if (finalStatus != "done" || !verified || !checkFile(task->Path)) {
    fmt::print(stderr, "download: {} {}\n", finalStatus, finalError);
    return r;
  }
  r.secs = std::chrono::duration<double>(end - t0).count();
  return r;
}

double mibps(double secs) { return secs > 0 ? double(Size) / (1 << 20) / secs : 0; }

}  // namespace

int main() {
  fs::path tmp = starloom::bench::scratchDir() / fmt::format("slm-download-bench-{}", getpid());
  fs::create_directories(tmp);
  FileServer server;
  Reply big;
  big.generated = Size;
  server.serve("/big.bin", big);
  std::string url = server.url("/big.bin");
  const std::string digest = starloom::bench::generatedBodyDigest(Size);

  fmt::print("writing to {}\n", tmp.string());
  std::vector<double> ratios;
  long worstGrowth = 0;
  bool failed = false;
  for (int round = 1; round <= Rounds; ++round) {
    // Each run starts without the previous one's write-back still going on; the order
    // alternates so that neither side always runs second.
    fs::path curlOut = tmp / "curl.bin";
    fs::path dir = tmp / fmt::format("round{}", round);
    double c = -1;
    DownloaderRun ours;
    auto runCurlSide = [&] {
      sync();
      c = runCurl(url, curlOut);
      fs::remove(curlOut);
    };
    auto runOurSide = [&] {
      sync();
      ours = runDownloader(url, dir, digest);
      fs::remove_all(dir);
    };
    if (round % 2 == 1) {
      runCurlSide();
      runOurSide();
    } else {
      runOurSide();
      runCurlSide();
    }
    if (c < 0 || ours.secs < 0) {
      fmt::print("round {}: failed (curl {:.2f} s, downloader {:.2f} s)\n", round, c, ours.secs);
      failed = true;
      continue;
    }
    worstGrowth = std::max(worstGrowth, ours.rssMax - ours.rssBefore);
    ratios.push_back(mibps(ours.secs) / mibps(c));
    fmt::print("round {}: curl -o {:.2f} s ({:.0f} MiB/s); Downloader {:.2f} s ({:.0f} MiB/s), {} progress events, "
               "RSS {} KiB -> max {} KiB; ratio {:.2f}\n",
               round, c, mibps(c), ours.secs, mibps(ours.secs), ours.emissions, ours.rssBefore, ours.rssMax,
               ratios.back());
  }
  fs::remove_all(tmp);
  if (failed || ratios.empty()) return 1;
  std::sort(ratios.begin(), ratios.end());
  double ratio = ratios[ratios.size() / 2];
  fmt::print("download 1 GiB, SHA-256 checked: throughput ratio Downloader / curl -o {:.2f} (median of {} rounds, need >= {:.2f}); "
             "RSS growth {} KiB (limit {} KiB)\n",
             ratio, ratios.size(), MinRatio, worstGrowth, MaxGrowthKiB);
  return ratio >= MinRatio && worstGrowth <= MaxGrowthKiB ? 0 : 1;
}
