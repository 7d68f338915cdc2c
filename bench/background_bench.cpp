// The program left running in the background (started with --background, no window, automatic
// checks on, the last check recent) with a state.json of 5,000 repositories, against the same
// with an empty folder, alternately in the same run: resident memory once settled, and CPU
// time while idle, extrapolated to an hour — for the whole process (the kernel's tick count)
// and per thread in nanoseconds (schedstat), so that a thread that wakes needlessly is named
// by where it sleeps. Goals: within 40 MiB, under 1 s of CPU per idle hour.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "state_fixture.h"
#include "stats.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace starloom;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Repos = 5000;
constexpr int Rounds = 2;
constexpr auto Idle = 60s;

std::string firstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Seconds of CPU the process has used (user and system, exited threads included), in ticks.
double cpuSeconds(pid_t pid) {
  std::string text = firstLine(fmt::format("/proc/{}/stat", pid));
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ThreadTime {
  std::uint64_t ns = 0;  // time on a CPU
  std::string wchan;     // where it sleeps in the kernel
};

// Every thread's time on a CPU, from /proc/<pid>/task/<tid>/schedstat.
std::map<long, ThreadTime> threadTimes(pid_t pid) {
  std::map<long, ThreadTime> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    long tid = std::strtol(e.path().filename().c_str(), nullptr, 10);
    std::istringstream in(firstLine(e.path() / "schedstat"));
    ThreadTime t;
    if (!(in >> t.ns)) continue;
    t.wchan = firstLine(e.path() / "wchan");
    out[tid] = t;
  }
  return out;
}

void prepare(const fs::path& appdata, bool full) {
  fs::create_directories(appdata / "Starloom");
  nlohmann::json cfg = {{"token", "ghp_bench"},
                        {"proxyMode", "none"},
                        {"autoRefreshHours", 6},
                        {"runInBackground", true},
                        {"notify", true}};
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
  double cpuPerHour = 0;                                  // whole process, from ticks
  double threadsPerHour = 0;                              // sum of the threads' nanoseconds
  std::vector<std::pair<double, std::string>> perThread;  // seconds per hour, "tid wchan"
};

constexpr double perHour = 3600.0 / std::chrono::duration<double>(Idle).count();

std::optional<Sample> runOnce(const fs::path& appdata) {
  testing::Process p({SLM_BINARY, "--background"},
                     {{"APPDATA", appdata.string()},
                      {"HOME", appdata.string()},
                      {"DISPLAY", ""},
                      {"WAYLAND_DISPLAY", ""},
                      {"BROWSER", ""},
                      {"XDG_CONFIG_HOME", ""},
                      {"SLM_API_BASE", "http://127.0.0.1:9"},
                      {"DBUS_SESSION_BUS_ADDRESS", ""}},
                     appdata);
  const fs::path log = appdata / "Starloom" / "app.log";
  const std::string marker = "本地服务已启动: ";
  auto t0 = Clock::now();
  while (testing::readText(log).find(marker) == std::string::npos) {
    if (Clock::now() - t0 > 20s || !p.running()) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  // Settled: the state decoded (on a thread that then ends), its pages handed back, start-up
  // saves done — no CPU used for 2 s in a row.
  for (double last = -1, now = cpuSeconds(p.pid()); now != last && Clock::now() - t0 < 120s;
       now = cpuSeconds(p.pid())) {
    last = now;
    std::this_thread::sleep_for(2s);
  }
  Sample s;
  s.rssKiB = bench::rssKiB(p.pid());
  double before = cpuSeconds(p.pid());
  auto threadsBefore = threadTimes(p.pid());
  std::this_thread::sleep_for(Idle);
  auto threadsAfter = threadTimes(p.pid());
  s.cpuPerHour = (cpuSeconds(p.pid()) - before) * perHour;
  for (const auto& [tid, t] : threadsAfter) {
    auto it = threadsBefore.find(tid);
    std::uint64_t from = it == threadsBefore.end() ? 0 : it->second.ns;
    double h = static_cast<double>(t.ns - from) / 1e9 * perHour;
    s.threadsPerHour += h;
    s.perThread.emplace_back(h, fmt::format("{} {}", tid, t.wchan));
  }
  std::sort(s.perThread.rbegin(), s.perThread.rend());
  p.signal(SIGTERM);
  p.wait(10s);
  fs::remove(log);
  return s;
}

}  // namespace

int main() {
  testing::TempDir emptyHome, fullHome;
  prepare(emptyHome.path(), false);
  prepare(fullHome.path(), true);
  std::vector<double> rss[2], cpu[2], threads[2];
  Sample last;
  for (int round = 0; round < Rounds; ++round) {
    for (int full : {0, 1}) {
      auto s = runOnce(full ? fullHome.path() : emptyHome.path());
      if (!s) {
        fmt::print(stderr, "background: the program did not start\n");
        return 1;
      }
      rss[full].push_back(static_cast<double>(s->rssKiB));
      cpu[full].push_back(s->cpuPerHour);
      threads[full].push_back(s->threadsPerHour);
      if (full) last = *s;
    }
  }
  double er = bench::median(rss[0]) / 1024, fr = bench::median(rss[1]) / 1024;
  fmt::print("background, resident memory: {} repositories {:.1f} MiB, empty {:.1f} MiB, ratio {:.2f} (goal 40 MiB)\n",
             Repos, fr, er, fr / er);
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(Idle).count();
  double fc = bench::median(threads[1]), ec = bench::median(threads[0]);
  fmt::print(
      "background, CPU per idle hour (from {} s idle, the threads' nanoseconds): {} repositories {:.3f} s, "
      "empty {:.3f} s (goal 1 s)\n",
      idle, Repos, fc, ec);
  fmt::print(
      "background, CPU per idle hour (whole process, in ticks of {} ms): {} repositories {:.2f} s, empty {:.2f} s\n",
      1000 / ::sysconf(_SC_CLK_TCK), Repos, bench::median(cpu[1]), bench::median(cpu[0]));
  fmt::print("background, per thread ({} repositories, last round; ms per idle hour, thread, where it sleeps):\n",
             Repos);
  int quiet = 0;
  for (const auto& [h, what] : last.perThread) {
    if (h > 0) fmt::print("  {:9.3f} ms  {}\n", h * 1000, what);
    else quiet++;
  }
  fmt::print("  and {} threads that never ran\n", quiet);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3)
    fmt::print("background, machine load average: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
  return 0;
}
