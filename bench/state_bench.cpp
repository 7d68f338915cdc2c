// GET /api/state with 5,000 repositories against a fixed reply of the same number of bytes
// from the same server (the cost of the transport alone), alternately in the same run.
// Prints the medians and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/settings.h"
#include "manager/manager.h"
#include "store/store.h"
#include "stats.h"
#include "support/live_server.h"
#include "support/tempdir.h"

using namespace starloom;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Repos = 5000;
constexpr int Rounds = 9;
constexpr int PerRound = 10;

std::unique_ptr<store::Store> makeStore(const std::filesystem::path& path) {
  auto st = store::Store::Open(path, base::LogFn{});
  if (!st) throw std::runtime_error(st.error().text);
  std::vector<store::RepoMeta> metas;
  for (int i = 0; i < Repos; ++i) {
    store::RepoMeta m;
    m.FullName = fmt::format("owner{}/project-{}", i % 311, i);
    m.Description = fmt::format("A starred project number {} with a description of ordinary length", i);
    m.HTMLURL = "https://github.com/" + m.FullName;
    m.Stars = i * 7 % 40000;
    m.Language = "Go";
    metas.push_back(m);
  }
  (*st)->SyncStarred(metas);
  for (int i = 0; i < Repos; ++i) {
    (*st)->Mutate(metas[static_cast<size_t>(i)].FullName, [i](store::RepoState& r) {
      r.LatestTag = fmt::format("v1.{}.0", i % 50);
      r.PublishedAt = "2024-05-01T10:00:00Z";
      r.SeenTag = i % 4 ? r.LatestTag : "v0.9.0";
      for (const char* suffix : {"linux-amd64.tar.gz", "darwin-arm64.zip", "windows-x64.exe", "checksums.txt"}) {
        r.Assets.push_back({fmt::format("tool-{}-{}", r.LatestTag, suffix), 12345678,
                            r.HTMLURL + "/releases/download/" + r.LatestTag + "/" + suffix, "application/octet-stream"});
      }
      for (int k = 0; k < 3; ++k) {
        r.Releases.push_back({fmt::format("v1.{}.{}", i % 50, k), "Release", "2024-05-01T10:00:00Z", r.HTMLURL, false});
      }
    });
  }
  return std::move(*st);
}

}  // namespace

int main() {
  testing::TempDir tmp;
  auto st = makeStore(tmp.path() / "state.json");
  auto blob = std::make_shared<std::string>();
  config::Config cfg = config::Config::Defaults();
  cfg.APIBase = "http://127.0.0.1:9";  // never asked: no refresh runs here
  auto settings = std::make_shared<config::Settings>(cfg, "");
  manager::Manager mgr(settings, *st, {}, {});
  server::Options opt;
  opt.Settings = settings;
  opt.Manager = &mgr;
  opt.Store = st.get();
  testsupport::LiveServer ls(std::move(opt), [blob](server::Server& s) {
    s.Any("/bench/fixed", server::Guard::Open, [blob](const server::Request&, server::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(*blob, "application/json; charset=utf-8");
    });
  });
  auto c = ls.client();
  auto first = c->Get("/api/state", ls.authed());
  if (!first || first->status != 200) {
    fmt::print("/api/state: skipped, not served by this build (status {})\n", first ? first->status : 0);
    return 0;
  }
  *blob = first->body;  // written before the fixed route is first asked

  auto timeOne = [&](const char* path) {
    auto t0 = Clock::now();
    for (int i = 0; i < PerRound; ++i) {
      auto r = c->Get(path, ls.authed());
      if (!r || r->status != 200 || r->body.size() != blob->size()) throw std::runtime_error("bad reply");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / PerRound;
  };
  std::vector<double> state, fixed;
  for (int round = 0; round < Rounds; ++round) {
    state.push_back(timeOne("/api/state"));
    fixed.push_back(timeOne("/bench/fixed"));
  }
  double s = bench::median(state), f = bench::median(fixed);
  fmt::print("/api/state with {} repositories ({:.1f} MiB): {:.2f} ms, the same bytes as a fixed reply {:.2f} ms, "
             "ratio {:.2f}\n",
             Repos, static_cast<double>(blob->size()) / (1 << 20), s, f, s / f);
  return 0;
}
