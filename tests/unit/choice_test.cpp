// The file for this machine, remembered choices and published digests.
#include "github/choice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "github/decode.h"
#include "github/records.h"

namespace starloom::github {
namespace {

std::vector<model::ReleaseFile> filesOf(std::initializer_list<const char*> names) {
  std::vector<model::ReleaseFile> out;
  for (const char* n : names) out.push_back({n, 1000, std::string("https://dl/") + n, "application/octet-stream", ""});
  return out;
}

std::string nameOr(const model::ReleaseFile* a, const char* none = "(ask)") { return a ? a->Name : none; }

TEST(HostPlatform, FromSystemNames) {
  struct Case {
    const char* os;
    const char* machine;
    const char* want;
  };
  const Case cases[] = {
      {"linux", "x86_64", "linux-x64"},      {"linux", "aarch64", "linux-arm64"},  {"linux", "armv7l", "linux-armv7"},
      {"linux", "armv6l", "linux-armv7"},    {"linux", "armv8l", "linux-armv7"},   {"linux", "i686", "linux-x86"},
      {"linux", "i386", "linux-x86"},        {"linux", "riscv64", "linux-generic"}, {"linux", "", "linux-generic"},
      {"windows", "amd64", "windows-x64"},   {"windows", "386", "windows-x86"},    {"windows", "arm64", "windows-arm64"},
      {"windows", "", "windows-x64"},        {"darwin", "arm64", "macos-arm64"},   {"darwin", "x86_64", "macos-x64"},
      {"android", "aarch64", "android-arm64"}, {"plan9", "x86_64", "generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + "/" + c.machine);
    EXPECT_EQ(HostPlatformFor(c.os, c.machine), c.want);
  }
  EXPECT_TRUE(IsPlatform(HostPlatform()));
}

// One release with files for most machines, picked for each host row.
TEST(HostPlatform, AutomaticPickPerHost) {
  const auto full = filesOf({"tool-1.0-linux-arm64.tar.gz", "tool-1.0-x86_64.AppImage", "tool_1.0_amd64.deb",
                             "tool-1.0-linux-armhf.tar.gz", "tool-1.0-linux-i686.tar.gz", "Tool-Setup-1.0.exe",
                             "tool-1.0-win-arm64.zip", "tool-1.0.dmg", "checksums.txt", "source.tar.gz"});
  const auto linuxOnly = filesOf({"tool-linux-x64.tar.gz", "tool-linux-arm64.tar.gz", "source.zip"});
  const auto sourceOnly = filesOf({"source.zip", "SHA256SUMS.txt"});
  const auto twoSources = filesOf({"source.zip", "source.tar.gz"});
  struct Case {
    const char* host;
    const std::vector<model::ReleaseFile>* files;
    const char* want;
  };
  const Case cases[] = {
      // Windows: the rule of MatchWindowsAsset, unchanged.
      {"windows-x64", &full, "Tool-Setup-1.0.exe"},
      {"windows-x64", &linuxOnly, "(ask)"},
      // Linux: the best file of the host's row, as the platform downloads pick it.
      {"linux-x64", &full, "tool-1.0-x86_64.AppImage"},
      {"linux-arm64", &full, "tool-1.0-linux-arm64.tar.gz"},
      {"linux-armv7", &full, "tool-1.0-linux-armhf.tar.gz"},
      {"linux-x86", &full, "tool-1.0-linux-i686.tar.gz"},
      {"linux-x64", &linuxOnly, "tool-linux-x64.tar.gz"},
      // A generic file only when nothing else could be meant ...
      // ... and never beside files for other machines: it may well be one of theirs.
      {"linux-armv7", &linuxOnly, "(ask)"},
      {"linux-generic", &linuxOnly, "(ask)"},
      {"linux-x64", &sourceOnly, "source.zip"},
      {"linux-x64", &twoSources, "(ask)"},
      {"windows-x64", &sourceOnly, "source.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.files->size()) + " files");
    EXPECT_EQ(nameOr(MatchHostAsset(*c.files, c.host)), c.want);
    EXPECT_EQ(nameOr(AutoAsset(*c.files, c.host, nullptr)), c.want);
    // The ranking offered instead starts with the pick when there is one.
    auto ranked = RankedAssetsFor(*c.files, c.host);
    ASSERT_EQ(ranked.size(), c.files->size());
    if (std::string(c.want) != "(ask)") {
      EXPECT_EQ(ranked.front().Name, c.want);
    }
  }
  // On a Linux host the files of other systems come last, alphabetically.
  auto ranked = RankedAssetsFor(linuxOnly, "linux-x64");
  EXPECT_EQ(ranked[0].Name, "tool-linux-x64.tar.gz");
  EXPECT_EQ(ranked[1].Name, "source.zip");
  EXPECT_EQ(ranked[2].Name, "tool-linux-arm64.tar.gz");
}

// Checksum lists, signatures and update manifests are never the automatic file (they stay in
// the list to fetch by hand); a file of no platform beside files for other systems is offered
// first in the question instead of being taken.
TEST(HostPlatform, AutomaticPickSkipsManifestsAndAsksBeforeAGenericFile) {
  struct Case {
    const char* name;
    std::vector<model::ReleaseFile> files;
    const char* host;
    const char* want;
    const char* firstOffered;  // with "(ask)": the head of the question's list
  };
  const std::vector<Case> cases = {
      {"checksum list without extension", filesOf({"tool_1.0_sha256sums", "tool-1.0-linux-amd64.tar.gz"}), "linux-x64",
       "tool-1.0-linux-amd64.tar.gz", ""},
      {"only manifests and signatures", filesOf({"tool_1.0_sha256sums", "SHA256SUMS", "RELEASES", "latest-linux.yml",
                                                 "tool.zsync", "tool.sig", "tool.asc", "tool.minisig", "tool.sha256",
                                                 "checksums.txt", "tool-checksums"}),
       "linux-x64", "(ask)", ""},
      {"the same on Windows", filesOf({"RELEASES", "latest.yml", "tool.exe.sig", "sha512sums"}), "windows-x64", "(ask)",
       ""},
      {"manifest beside one program", filesOf({"RELEASES", "latest.yml", "Tool-1.0-full.nupkg", "tool.bin"}),
       "linux-x64", "tool.bin", ""},
      {"Windows-only release on Linux", filesOf({"tool-windows-x64.zip", "tool-win32.zip", "README.bin"}), "linux-x64",
       "(ask)", "README.bin"},
      {"Android server beside a generic file", filesOf({"server-android-arm64", "tool.tar.gz"}), "linux-x64", "(ask)",
       "tool.tar.gz"},
      {"Linux-only release on Windows", filesOf({"tool-linux-x64.tar.gz", "tool.zip"}), "windows-x64", "(ask)",
       "tool.zip"},
      {"a generic file alone is still taken", filesOf({"tool.zip", "SHA256SUMS"}), "windows-x64", "tool.zip", ""},
      {"and on Linux", filesOf({"tool.tar.gz", "tool.tar.gz.asc"}), "linux-x64", "tool.tar.gz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameOr(MatchHostAsset(c.files, c.host)), c.want);
    auto ranked = RankedAssetsFor(c.files, c.host);
    ASSERT_EQ(ranked.size(), c.files.size()) << "every file stays in the list";
    if (*c.firstOffered) {
      EXPECT_EQ(ranked.front().Name, c.firstOffered);
    }
    for (const auto& f : c.files) {
      if (isJunkAsset(f.Name)) {
        EXPECT_FALSE(ClassifyAsset(f.Name).Classified()) << f.Name;
      }
    }
  }
  for (const char* name : {"tool_1.0_sha256sums", "SHA256SUMS", "RELEASES", "latest-mac.yml", "tool.AppImage.zsync",
                           "tool.sig", "tool.asc", "tool.minisig", "tool.sha256", "checksums", "releases"}) {
    EXPECT_TRUE(isJunkAsset(name)) << name;
  }
  for (const char* name : {"tool.zip", "releases-tool.zip", "tool-linux-x64.tar.gz"}) EXPECT_FALSE(isJunkAsset(name)) << name;
}

TEST(RememberedChoice, PatternsOfNamingSchemes) {
  struct Case {
    const char* name;
    const char* tag;
    const char* want;
  };
  const Case cases[] = {
      {"tool-1.4.2-linux-musl-x64.tar.gz", "v1.4.2", "tool-{v}-linux-musl-x64.tar.gz"},
      {"tool-1.4.2-linux-musl-x64.tar.gz", "1.4.2", "tool-{v}-linux-musl-x64.tar.gz"},
      {"tool-v1.4.2-x86_64.AppImage", "v1.4.2", "tool-v{v}-x86_64.AppImage"},
      {"tool_1.4.2_amd64.deb", "release-1.4.2", "tool_{v}_amd64.deb"},
      {"tool-1.4.2-linux-1.4.2.zip", "v1.4.2", "tool-{v}-linux-{v}.zip"},    // twice
      {"tool1.4.2.exe", "v1.4.2", "tool{v}.exe"},                             // glued to the name
      {"tool-linux-x64.tar.gz", "v1.4.2", "tool-linux-x64.tar.gz"},           // no version
      {"tool-1.4.20-x64.zip", "v1.4.2", "tool-1.4.20-x64.zip"},              // a longer run is another version
      {"tool-11.4.2-x64.zip", "v1.4.2", "tool-11.4.2-x64.zip"},
      {"tool-2024.05.01-x64.zip", "nightly-2024.05.01", "tool-{v}-x64.zip"},
      {"tool-nightly-x64.zip", "nightly", "tool-nightly-x64.zip"},            // tag without a version
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AssetPattern(c.name, c.tag), c.want);
  }
  EXPECT_EQ(tagVersion("v1.4.2"), "1.4.2");
  EXPECT_EQ(tagVersion("v.1.4."), "1.4");
  EXPECT_EQ(tagVersion("nightly"), "");
}

// A choice made on one release, found again on the next.
TEST(RememberedChoice, PreferredOnLaterReleases) {
  const auto old = filesOf({"tool-1.4.2-linux-gnu-x64.tar.gz", "tool-1.4.2-linux-musl-x64.tar.gz",
                            "tool-1.4.2-linux-arm64.tar.gz", "tool-1.4.2-win-x64.zip"});
  const model::ReleaseFile& musl = old[1];
  ASSERT_EQ(nameOr(MatchHostAsset(old, "linux-x64")), "tool-1.4.2-linux-gnu-x64.tar.gz");
  std::string pattern = RememberAfterChoice(old, "v1.4.2", "linux-x64", musl, "");
  ASSERT_EQ(pattern, "tool-{v}-linux-musl-x64.tar.gz");

  const auto next = filesOf({"tool-1.5.0-linux-gnu-x64.tar.gz", "tool-1.5.0-linux-musl-x64.tar.gz",
                             "tool-1.5.0-linux-arm64.tar.gz", "tool-1.5.0-win-x64.zip", "tool-1.5.0.tar.gz"});
  const model::ReleaseFile* mine = RememberedAsset(next, "v1.5.0", pattern);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->Name, "tool-1.5.0-linux-musl-x64.tar.gz");
  EXPECT_EQ(nameOr(AutoAsset(next, "linux-x64", mine)), mine->Name);
  // Another machine's automatic pick is not touched.
  EXPECT_EQ(nameOr(AutoAsset(next, "windows-x64", mine)), "tool-1.5.0-win-x64.zip");
  EXPECT_EQ(nameOr(AutoAsset(next, "linux-arm64", mine)), "tool-1.5.0-linux-arm64.tar.gz");
  auto ranked = RankedChoice(next, "linux-x64", mine);
  EXPECT_EQ(ranked.front().Name, mine->Name);
  EXPECT_EQ(ranked.size(), next.size());
  for (const auto& p : BestPerPlatform(next, mine)) {
    SCOPED_TRACE(p.Platform);
    EXPECT_EQ(p.Remembered, p.Platform == "linux-x64");
    if (p.Platform == "linux-x64") {
      EXPECT_EQ(p.Name, mine->Name);
    }
  }
  EXPECT_EQ(BestPerPlatform(next, mine).size(), BestPerPlatform(next).size());

  // A pattern that no longer matches any file: the automatic pick again.
  const auto renamed = filesOf({"tool-1.6.0-linux-x64-gnu.tar.gz", "tool-1.6.0-linux-x64-static.tar.gz"});
  EXPECT_EQ(RememberedAsset(renamed, "v1.6.0", pattern), nullptr);
  EXPECT_EQ(nameOr(AutoAsset(renamed, "linux-x64", nullptr)), "tool-1.6.0-linux-x64-gnu.tar.gz");
  EXPECT_EQ(RememberedAsset(next, "v1.5.0", ""), nullptr);
}

TEST(RememberedChoice, WhatAChoiceDoes) {
  const auto files = filesOf({"tool-2.0-linux-x64.tar.gz", "tool-2.0-linux-x64.deb", "tool-2.0-win64.zip",
                              "tool-2.0-linux-arm64.tar.gz"});
  const auto sources = filesOf({"tool-2.0.zip", "tool-2.0.tar.gz"});
  struct Case {
    const char* name;
    const std::vector<model::ReleaseFile>* files;
    const char* host;
    size_t chosen;
    const char* current;
    const char* want;
  };
  const Case cases[] = {
      {"the automatic pick remembers nothing", &files, "linux-x64", 1, "", ""},
      {"another file of the platform is remembered", &files, "linux-x64", 0, "", "tool-{v}-linux-x64.tar.gz"},
      {"a file for another machine's automatic pick", &files, "linux-x64", 3, "", ""},
      {"back to the automatic pick forgets", &files, "linux-x64", 1, "tool-{v}-linux-x64.tar.gz", ""},
      {"another platform's pick keeps the memory", &files, "linux-x64", 2, "tool-{v}-linux-x64.tar.gz",
       "tool-{v}-linux-x64.tar.gz"},
      {"settling a question the host would ask", &sources, "linux-x64", 1, "", "tool-{v}.tar.gz"},
      {"settling it on Windows too", &sources, "windows-x64", 0, "", "tool-{v}.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RememberAfterChoice(*c.files, "v2.0", c.host, (*c.files)[c.chosen], c.current), c.want);
  }
  // The settled question is answered from memory next time.
  const auto next = filesOf({"tool-2.1.zip", "tool-2.1.tar.gz"});
  EXPECT_EQ(nameOr(AutoAsset(next, "linux-x64", RememberedAsset(next, "v2.1", "tool-{v}.tar.gz"))), "tool-2.1.tar.gz");
}

TEST(Digest, OnlyTheTrustedFormIsKept) {
  const std::string hex(64, 'a');
  struct Case {
    nlohmann::json digest;
    std::string want;
  };
  const Case cases[] = {
      {"sha256:" + hex, "sha256:" + hex},
      {"sha256:" + std::string(64, 'F'), "sha256:" + std::string(64, 'f')},
      {"SHA256:" + hex, ""},
      {"sha512:" + hex, ""},
      {"sha256:" + hex.substr(1), ""},
      {"sha256:" + hex + "0", ""},
      {"sha256:" + hex.substr(1) + "g", ""},
      {" sha256:" + hex, ""},
      {nullptr, ""},
      {42, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest.dump());
    nlohmann::json release = {{"tag_name", "v1"},
                              {"assets", {{{"name", "a.zip"}, {"browser_download_url", "https://x/a.zip"}, {"digest", c.digest}}}}};
    auto rel = decodeReleases(nlohmann::json::array({release}).dump());
    ASSERT_TRUE(rel.has_value());
    ASSERT_EQ(rel->at(0).Assets.size(), 1u);
    EXPECT_EQ(rel->at(0).Assets[0].Digest, c.want);
  }
  EXPECT_EQ(base::digestHex("sha256:" + hex), hex);
}

}  // namespace
}  // namespace starloom::github
