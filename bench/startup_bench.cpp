// Start-up of the real program to its first /api/ping answer, and its resident memory right
// then, with a state.json of 5,000 repositories against an empty folder, alternately in the
// same run. Prints the medians and their ratios.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "state_fixture.h"
#include "stats.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace starloom;
using Clock = std::chrono::steady_clock;
using bench::rssKiB;
using bench::writeState;

namespace {

constexpr int Repos = 5000;
constexpr int Rounds = 7;

struct Sample {
  double ms = 0;
  long rss = 0;
  long settledRss = 0;  // a while later, once the state is surely in
};

// The program measured: SLM_BINARY from the environment (to compare builds), else this build's.
std::string binary() {
  const char* env = std::getenv("SLM_BINARY");
  return env && *env ? env : SLM_BINARY;
}

// One start: fork to the first answered ping. Empty when this start handed over to another
// instance on the shared port range (it exits at once) or never answered.
std::optional<Sample> startOnce(const fs::path& appdata) {
  const std::string marker = "本地服务已启动: http://";
  auto t0 = Clock::now();
  testing::Process p({binary()},
                     {{"APPDATA", appdata.string()}, {"HOME", appdata.string()}, {"DISPLAY", ""},
                      {"WAYLAND_DISPLAY", ""}, {"BROWSER", ""}, {"SLM_API_BASE", ""}},
                     appdata);
  const fs::path log = appdata / "Starloom" / "app.log";
  std::string host;
  int port = 0;
  std::optional<Sample> out;
  while (Clock::now() - t0 < 20s) {
    if (port == 0) {
      std::string text = testing::readText(log);
      auto at = text.rfind(marker);
      if (at != std::string::npos) {
        auto end = text.find('\n', at);
        std::string addr = text.substr(at + marker.size(), end - at - marker.size());
        host = addr.substr(0, addr.rfind(':'));
        port = std::stoi(addr.substr(addr.rfind(':') + 1));
      } else if (!p.running()) {
        break;
      }
    }
    if (port != 0) {
      httplib::Client c(host, port);
      c.set_connection_timeout(1s);
      if (auto r = c.Get("/api/ping"); r && r->status == 200) {
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        out = Sample{ms, rssKiB(p.pid())};
        // Decoding 5,000 records takes well under a second of CPU even on a busy machine.
        std::this_thread::sleep_for(2s);
        out->settledRss = rssKiB(p.pid());
        break;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  p.signal(SIGTERM);
  p.wait(10s);
  // The next start reads the file again; the program left it as it was.
  fs::remove(log);
  return out;
}

}  // namespace

int main() {
  testing::TempDir emptyHome, fullHome;
  fs::path state = writeState(fullHome.path(), Repos);
  auto stateBytes = fs::file_size(state);
  std::vector<double> emptyMs, fullMs, emptyRss, fullRss, emptySettled, fullSettled;
  for (int round = 0; round < Rounds; ++round) {
    for (bool full : {false, true}) {
      std::optional<Sample> s;
      for (int attempt = 0; attempt < 5 && !s; ++attempt) {
        s = startOnce(full ? fullHome.path() : emptyHome.path());
        if (!s) std::this_thread::sleep_for(1500ms);
      }
      if (!s) {
        fmt::print(stderr, "start-up: the program did not answer /api/ping\n");
        return 1;
      }
      (full ? fullMs : emptyMs).push_back(s->ms);
      (full ? fullRss : emptyRss).push_back(static_cast<double>(s->rss));
      (full ? fullSettled : emptySettled).push_back(static_cast<double>(s->settledRss));
    }
  }
  double em = bench::median(emptyMs), fm = bench::median(fullMs);
  double er = bench::median(emptyRss), fr = bench::median(fullRss);
  fmt::print("start-up to first /api/ping: {} repositories ({:.1f} MiB state.json) {:.1f} ms, empty {:.1f} ms, "
             "ratio {:.2f}\n",
             Repos, static_cast<double>(stateBytes) / (1 << 20), fm, em, fm / em);
  fmt::print("resident memory at the first ping: {} repositories {:.1f} MiB, empty {:.1f} MiB, ratio {:.2f}; "
             "growth {:.2f} bytes per state.json byte\n",
             Repos, fr / 1024, er / 1024, fr / er, (fr - er) * 1024 / static_cast<double>(stateBytes));
  double fs2 = bench::median(fullSettled), es2 = bench::median(emptySettled);
  fmt::print("resident memory 2 s after start-up: {} repositories {:.1f} MiB, empty {:.1f} MiB, ratio {:.2f}\n", Repos,
             fs2 / 1024, es2 / 1024, fs2 / es2);
  return 0;
}
