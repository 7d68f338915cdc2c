// The state a benchmark starts the program with: 5,000 repositories as a refresh leaves them,
// and the resident memory of a process.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/types.h>

#include "store/store.h"

namespace starloom::bench {

namespace fs = std::filesystem;

// A state file of n repositories with the fields a refresh fills in: three releases, a few
// assets, README data on every tenth.
inline fs::path writeState(const fs::path& dir, int n) {
  fs::path path = dir / "Starloom" / "state.json";
  auto st = store::Store::Open(path, base::LogFn{});
  if (!st) throw std::runtime_error(st.error().text);
  std::vector<store::RepoMeta> metas;
  for (int i = 0; i < n; ++i) {
    store::RepoMeta m;
    m.FullName = fmt::format("owner{}/project-{}", i % 311, i);
    m.Description = fmt::format("A starred project number {} with a description of ordinary length for a repository", i);
    m.HTMLURL = "https://github.com/" + m.FullName;
    m.Stars = i * 7 % 40000;
    m.Language = i % 3 ? "Go" : "Rust";
    metas.push_back(m);
  }
  (*st)->SyncStarred(metas);
  for (int i = 0; i < n; ++i) {
    (*st)->Mutate(metas[static_cast<size_t>(i)].FullName, [i](store::RepoState& r) {
      if (i % 10 == 0) {
        r.TrackMode = store::ModeReadme;
        r.ReadmeSHA = fmt::format("{:040x}", i);
        r.ReadmeMessage = "Update README.md";
        r.ReadmeAuthor = "someone";
        r.ReadmeAt = "2024-05-01T10:00:00Z";
        r.ReadmeURL = r.HTMLURL + "/commit/" + r.ReadmeSHA;
        return;
      }
      r.LatestTag = fmt::format("v1.{}.0", i % 50);
      r.LatestName = "Release " + r.LatestTag;
      r.ReleaseURL = r.HTMLURL + "/releases/tag/" + r.LatestTag;
      r.PublishedAt = "2024-05-01T10:00:00Z";
      r.CheckedAt = "2024-05-02T10:00:00Z";
      r.ETag = fmt::format("W/\"{:064x}\"", i);
      r.SeenTag = i % 4 ? r.LatestTag : "v0.9.0";
      for (const char* suffix : {"linux-amd64.tar.gz", "darwin-arm64.zip", "windows-x64.exe", "checksums.txt"}) {
        r.Assets.push_back({fmt::format("tool-{}-{}", r.LatestTag, suffix), 12345678,
                            r.HTMLURL + "/releases/download/" + r.LatestTag + "/" + suffix, "application/octet-stream"});
      }
      for (int k = 0; k < 3; ++k) {
        r.Releases.push_back({fmt::format("v1.{}.{}", i % 50, k), "Release", "2024-05-01T10:00:00Z",
                              r.HTMLURL + "/releases", false});
      }
    });
  }
  if (auto r = (*st)->Flush(); !r) throw std::runtime_error(r.error().text);
  return path;
}

inline long rssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace starloom::bench
