// The store with 5,000 repositories of 10 files: what a snapshot and a flush cost, and how long
// a snapshot waits while flushes of the whole file run next to it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "store/store.h"
#include "support/tempdir.h"

namespace {

using namespace starloom;
using Clock = std::chrono::steady_clock;

std::unique_ptr<store::Store> filled(const std::filesystem::path& path, int repos) {
  auto st = std::move(*store::Store::Open(path, {}));
  std::vector<store::RepoMeta> metas;
  for (int i = 0; i < repos; ++i) {
    metas.push_back({"owner" + std::to_string(i % 97) + "/tool-" + std::to_string(i), "A tool that does things",
                     "https://github.com/o/tool-" + std::to_string(i), i * 7 % 5000, "Go", false, false, ""});
  }
  st->SyncStarred(metas);
  for (int i = 0; i < repos; ++i) {
    std::string name = "owner" + std::to_string(i % 97) + "/tool-" + std::to_string(i);
    st->Mutate(name, [&](store::RepoState& r) {
      r.LatestTag = "v1." + std::to_string(i % 40);
      r.SeenTag = i % 10 == 0 ? "v0.9" : r.LatestTag;
      r.PublishedAt = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:00:00Z";
      r.ETag = "W/\"0123456789abcdef0123456789abcdef\"";
      for (int a = 0; a < 10; ++a) {
        std::string file = "tool-" + std::to_string(i) + "-linux-x86_64-" + std::to_string(a) + ".tar.gz";
        r.Assets.push_back({file, 12345678, "https://github.com/o/tool/releases/download/v1/" + file,
                            "application/gzip"});
      }
      for (int b = 0; b < 3; ++b)
        r.Releases.push_back({"v1." + std::to_string(b), "Release", "2024-01-01T00:00:00Z", "https://x/r", false});
    });
  }
  return st;
}

void BM_Snapshot(benchmark::State& state) {
  starloom::testing::TempDir tmp;
  auto st = filled(tmp.path() / "state.json", 5000);
  for (auto _ : state) benchmark::DoNotOptimize(st->Snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

void BM_SnapshotShared(benchmark::State& state) {
  starloom::testing::TempDir tmp;
  auto st = filled(tmp.path() / "state.json", 5000);
  for (auto _ : state) benchmark::DoNotOptimize(st->SnapshotShared());
}
BENCHMARK(BM_SnapshotShared)->Unit(benchmark::kMillisecond);

void BM_Flush(benchmark::State& state) {
  starloom::testing::TempDir tmp;
  auto st = filled(tmp.path() / "state.json", 5000);
  for (auto _ : state) {
    st->Mutate("owner0/tool-0", [](store::RepoState& r) { r.Stars++; });
    auto r = st->Flush();
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
}
BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond)->UseRealTime();

// Snapshots taken while another thread flushes (each flush preceded by a change, so every one
// writes the full file). The worst snapshot shows whether a reader ever waited for the disk.
void BM_SnapshotDuringFlush(benchmark::State& state) {
  starloom::testing::TempDir tmp;
  auto st = filled(tmp.path() / "state.json", 5000);
  std::atomic<bool> stop{false};
  std::atomic<int> flushes{0};
  std::thread flusher([&] {
    while (!stop) {
      st->Mutate("owner1/tool-1", [](store::RepoState& r) { r.Stars++; });
      (void)st->Flush();
      ++flushes;
    }
  });
  double worst = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(st->SnapshotShared());
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  stop = true;
  flusher.join();
  state.counters["worst_ms"] = worst;
  state.counters["flushes"] = flushes.load();
}
BENCHMARK(BM_SnapshotDuringFlush)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
