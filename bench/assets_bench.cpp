// Cost of the per-platform downloads in the state reply: every tracked repository's latest
// release classified and reduced to its best file per platform.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "github/assets.h"

namespace {

using starloom::model::ReleaseFile;

// A spread of real-world naming styles, ten files per release.
const char* const patterns[] = {
    "%s-%s-x86_64-unknown-linux-gnu.tar.gz", "%s-%s-aarch64-unknown-linux-musl.tar.gz",
    "%s_%s_windows_amd64.zip",               "%s-%s-Setup-x64.exe",
    "%s-%s-darwin-arm64.tar.gz",             "%s-%s-universal.dmg",
    "%s_%s_amd64.deb",                       "%s-%s-arm64-v8a.apk",
    "%s-%s.AppImage",                        "%s-%s-checksums.sha256",
};

std::vector<std::vector<ReleaseFile>> releases(int repos) {
  std::vector<std::vector<ReleaseFile>> out(repos);
  char buf[256];
  for (int r = 0; r < repos; ++r) {
    std::string tool = "tool" + std::to_string(r);
    std::string ver = "v1." + std::to_string(r % 40) + ".3";
    for (const char* p : patterns) {
      std::snprintf(buf, sizeof buf, p, tool.c_str(), ver.c_str());
      out[r].push_back({buf, 12345678, std::string("https://github.com/o/") + tool + "/releases/download/" + buf,
                        "application/octet-stream"});
    }
  }
  return out;
}

void BM_ClassifyAsset(benchmark::State& state) {
  auto rel = releases(100);
  size_t n = 0;
  for (auto _ : state) {
    for (const auto& r : rel)
      for (const auto& a : r) benchmark::DoNotOptimize(starloom::github::ClassifyAsset(a.Name));
    n += 1000;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_ClassifyAsset);

// 5,000 repositories of 10 files, classified from scratch.
void BM_StateDownloads(benchmark::State& state) {
  auto rel = releases(5000);
  for (auto _ : state) {
    size_t picks = 0;
    for (const auto& r : rel) picks += starloom::github::BestPerPlatform(r).size();
    benchmark::DoNotOptimize(picks);
  }
}
BENCHMARK(BM_StateDownloads)->Unit(benchmark::kMillisecond);

// The same with classifications kept by the caller.
void BM_StateDownloadsCached(benchmark::State& state) {
  auto rel = releases(5000);
  std::vector<std::vector<starloom::github::ClassifiedName>> named(rel.size());
  for (size_t i = 0; i < rel.size(); ++i)
    for (const auto& a : rel[i]) named[i].push_back({a.Name, starloom::github::ClassifyAsset(a.Name)});
  for (auto _ : state) {
    size_t picks = 0;
    for (const auto& r : named) picks += starloom::github::BestIndexPerPlatform(r).size();
    benchmark::DoNotOptimize(picks);
  }
}
BENCHMARK(BM_StateDownloadsCached)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
