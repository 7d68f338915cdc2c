// The program left running in the background (started with --background, no window, automatic
// checks on, the last check recent) with a state.json of 5,000 repositories, against the same
// with an empty folder, alternately in the same run: resident memory once settled, and CPU
// time while idle, extrapolated to an hour. Goals: within 40 MiB, under 1 s of CPU per hour.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "state_fixture.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace starloom;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Repos = 5000;
constexpr int Rounds = 2;
constexpr auto Idle = 30s;

// Seconds of CPU the process has used (user and system).
double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void prepare(const fs::path& appdata, bool full) {
  fs::create_directories(appdata / "Starloom");
  nlohmann::json cfg = {{"token", "ghp_bench"},      {"proxyMode", "none"}, {"autoRefreshHours", 6},
                        {"runInBackground", true}, {"notify", true}};
  std::ofstream(appdata / "Starloom" / "config.json") << cfg.dump();
  fs::path state = appdata / "Starloom" / "state.json";
  nlohmann::json doc = nlohmann::json::object();
  if (full) doc = nlohmann::json::parse(testing::readText(bench::writeState(appdata, Repos)));
  // A check just ended: the next is hours away, so the hour measured is an idle one.
  doc["lastRefresh"] = base::formatRFC3339(std::chrono::system_clock::now());
  std::ofstream(state) << doc.dump();
}

struct Sample {
  long rssKiB = 0;
  double cpuPerHour = 0;
};

std::optional<Sample> runOnce(const fs::path& appdata) {
  testing::Process p({SLM_BINARY, "--background"},
                     {{"APPDATA", appdata.string()}, {"HOME", appdata.string()}, {"DISPLAY", ""},
                      {"WAYLAND_DISPLAY", ""}, {"BROWSER", ""}, {"XDG_CONFIG_HOME", ""},
                      {"SLM_API_BASE", "http://127.0.0.1:9"}, {"DBUS_SESSION_BUS_ADDRESS", ""}},
                     appdata);
  const fs::path log = appdata / "Starloom" / "app.log";
  const std::string marker = "本地服务已启动: ";
  auto t0 = Clock::now();
  while (testing::readText(log).find(marker) == std::string::npos) {
    if (Clock::now() - t0 > 20s || !p.running()) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(3s);  // the state decoded, the pages handed back
  Sample s;
  s.rssKiB = bench::rssKiB(p.pid());
  double before = cpuSeconds(p.pid());
  std::this_thread::sleep_for(Idle);
  double used = cpuSeconds(p.pid()) - before;
  s.cpuPerHour = used * (3600.0 / std::chrono::duration<double>(Idle).count());
  p.signal(SIGTERM);
  p.wait(10s);
  fs::remove(log);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  testing::TempDir emptyHome, fullHome;
  prepare(emptyHome.path(), false);
  prepare(fullHome.path(), true);
  std::vector<double> rss[2], cpu[2];
  for (int round = 0; round < Rounds; ++round) {
    for (int full : {0, 1}) {
      auto s = runOnce(full ? fullHome.path() : emptyHome.path());
      if (!s) {
        fmt::print(stderr, "background: the program did not start\n");
        return 1;
      }
      rss[full].push_back(static_cast<double>(s->rssKiB));
      cpu[full].push_back(s->cpuPerHour);
    }
  }
  double er = median(rss[0]) / 1024, fr = median(rss[1]) / 1024;
  double ec = median(cpu[0]), fc = median(cpu[1]);
  fmt::print("background, resident memory: {} repositories {:.1f} MiB, empty {:.1f} MiB, ratio {:.2f} (goal 40 MiB)\n",
             Repos, fr, er, fr / er);
  fmt::print("background, CPU per idle hour (from {} s idle): {} repositories {:.2f} s, empty {:.2f} s, ratio {:.2f} "
             "(goal 1 s)\n",
             std::chrono::duration_cast<std::chrono::seconds>(Idle).count(), Repos, fc, ec, ec > 0 ? fc / ec : 0.0);
  return 0;
}
