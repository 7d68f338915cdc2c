#include "github/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "github/platforms.h"

namespace starloom::github {
namespace {

constexpr int NA = -1;  // platformScore not asked for a rejected name

struct Worked {
  const char* name;
  const char* normalized;  // without the surrounding spaces
  const char* platform;    // "" when not classified
  int platformScore;
  int score;
  bool excluded;
};

// Host architecture "amd64".
const Worked worked[] = {
    {"Tool-Setup-x86_64.exe", "tool setup x64 exe", "windows-x64", 115, 115, false},
    {"tool-win32.zip", "tool win32 zip", "windows-x86", 100, 90, false},
    {"tool-windows-x86.exe", "tool windows x86 exe", "windows-x86", 110, 100, false},
    {"tool-windows-armv7.zip", "tool windows armv7 zip", "windows-arm64", 100, 85, false},
    {"tool-win64.zip", "tool win64 zip", "windows-x64", 100, 100, false},
    {"tool_darwin_arm64.tar.gz", "tool darwin arm64 tar gz", "macos-arm64", 98, 0, true},
    {"tool-macos-x86.zip", "tool macos x86 zip", "macos-x64", 100, 0, true},
    {"tool-universal.dmg", "tool universal dmg", "macos-generic", 80, 0, true},
    {"tool-linux-amd64.deb", "tool linux x64 deb", "linux-x64", 105, 0, true},
    {"tool-1.2.3-x86.64-linux.tar.gz", "tool 1 2 3 x64 linux tar gz", "linux-x64", 98, 0, true},
    {"Tool.AppImage", "tool appimage", "linux-generic", 80, 0, true},
    {"tool-arm64-v8a.apk", "tool arm64 apk", "android-arm64", 110, 0, true},
    {"source.zip", "source zip", "generic", 10, 10, false},
    {"tool.exe.zip", "tool exe zip", "generic", 10, 10, false},
    {"Tool Portable (x64).7z", "tool portable x64 7z", "generic", 13, 13, false},
    {"checksums.txt", "checksums txt", "", NA, 0, true},
    {"---", "", "", NA, 0, true},
};

TEST(Assets, WorkedTable) {
  for (const auto& c : worked) {
    SCOPED_TRACE(c.name);
    std::string norm = c.normalized[0] ? std::string(" ") + c.normalized + " " : "";
    EXPECT_EQ(normalizeAssetName(c.name), norm);
    AssetClass cls = ClassifyAsset(c.name);
    EXPECT_EQ(cls.Classified(), c.platform[0] != '\0');
    EXPECT_EQ(cls.Platform(), c.platform);
    if (c.platformScore != NA) {
      EXPECT_EQ(platformScore(c.name, c.platform), c.platformScore);
      EXPECT_EQ(cls.Score, c.platformScore);
    }
    AssetScore s = ScoreAsset(c.name, "amd64");
    EXPECT_EQ(s.Score, c.score);
    EXPECT_EQ(s.Excluded, c.excluded);
  }
}

TEST(Assets, ClassifyEdges) {
  struct Case {
    const char* name;
    const char* platform;  // "" when rejected
  };
  const Case cases[] = {
      // whole words only, and rule order between operating systems
      {"tool-darwin.zip", "macos-generic"},
      {"tool-mac-win64.zip", "macos-generic"},
      {"tool-osx-setup.exe", "macos-generic"},
      {"tool-windows.apk", "windows-x64"},
      {"tool-android-linux.tar.gz", "android-generic"},
      {"tool-ubuntu.AppImage", "linux-generic"},
      {"tool-x86_64-unknown-linux-musl.tar.gz", "linux-x64"},
      {"tool.MSIX", "windows-x64"},
      {"tool.mpkg", "macos-generic"},
      {"tool.flatpak", "linux-generic"},
      {"tool.aab", "android-generic"},
      {"twin-peaks.zip", "generic"},
      {"freebsd-amd64.tgz", "generic"},
      // architecture spellings
      {"tool_aarch64.deb", "linux-arm64"},
      {"tool-armv8l-linux", "linux-arm64"},
      {"tool-arm64e-macos.zip", "macos-arm64"},
      {"tool-armhf.deb", "linux-armv7"},
      {"tool-armv7l.rpm", "linux-armv7"},
      {"tool-armv6-linux", "linux-armv7"},
      {"tool-arm-linux.tar.gz", "linux-armv7"},
      {"tool-armeabi-v7a.apk", "android-armv7"},
      {"tool-armeabi.apk", "android-armv7"},
      {"tool-x86-64.AppImage", "linux-x64"},
      {"tool linux x86 64.tar.gz", "linux-x64"},
      {"tool-linux-i686.tar.gz", "linux-x86"},
      {"tool-linux-386.tar.gz", "linux-x86"},
      {"tool-linux-32bit.tar.gz", "linux-x86"},
      {"tool-linux-64bit.tar.gz", "linux-x64"},
      {"tool-android-x86.apk", "android-x86"},
      {"tool-android-x64.apk", "android-x64"},
      {"Tool-Intel.dmg", "macos-x64"},
      {"tool-apple-silicon.zip", "macos-arm64"},
      {"tool-silicon-apple.zip", "macos-generic"},
      {"tool-universal2.pkg", "macos-generic"},
      {"tool-linux-fat.tar.gz", "linux-generic"},
      {"tool-windows-arm.zip", "windows-arm64"},
      {"tool-windows-universal.zip", "macos-generic"},
      // arm64 wins over x64 when both are named
      {"tool-linux-arm64-x64.tar.gz", "linux-arm64"},
      // white space and letter case around and inside the name
      {"  TOOL.EXE \n", "windows-x64"},
      {"tool\u3000linux\u00a0arm64.tar.gz", "linux-arm64"},
      {"\u5de5\u5177-linux.deb", "linux-generic"},
      // rejected: junk suffixes in any case, blank names, names of separators only
      {"tool.exe.sha256", ""},
      {"SHA256SUMS.TXT", ""},
      {"tool.tar.gz.sig", ""},
      {"latest-mac.yml", ""},
      {"tool-setup.exe.blockmap", ""},
      {"tool.jar", ""},
      {"", ""},
      {" \t ", ""},
      {"[_]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetClass cls = ClassifyAsset(c.name);
    EXPECT_EQ(cls.Platform(), c.platform);
    EXPECT_EQ(cls.Classified(), c.platform[0] != '\0');
  }
}

TEST(Assets, NormalizeEdges) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"  A__B--C  ", " a b c "},
      {"a+b.c(d)[e]{f}/g\\h", " a b c d e f g h "},
      {"tool\u3000x86\u00a064", " tool x64 "},
      {"\u5de5\u5177 V1", " \u5de5\u5177 v1 "},
      // longer spelling first: armeabi-v7a must not leave "-v7a" behind
      {"app-armeabi-v7a", " app armv7 "},
      {"app-arm64-v8a", " app arm64 "},
      {"x86_64x86-64", " x64 x64 "},
      {"universal2", " universal "},
      // replacement texts never form a spelling that a later step rewrites
      {"aarch64e", " arm64 e "},
      {"", ""},
      {"()", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeAssetName(c.name), c.want);
  }
}

TEST(Assets, PlatformScoreForOtherPlatforms) {
  struct Case {
    const char* name;
    const char* platform;
    int want;
  };
  const Case cases[] = {
      {"tool-setup.exe", "linux-generic", 85},
      {"tool-installer.msi", "windows-arm64", 110},
      {"tool.zip", "generic", 10},
      {"tool.zip", "macos-arm64", 100},
      {"tool.zip", "Windows-x64", 70},  // not in the table: scored like a generic row
      {"tool.zip", "", 70},
      {"tool.tar.gz", "generic", 8},
      {"tool.tgz", "generic", 0},
      {"tool.tar.xz", "linux-x64", 90},
      {"tool.gz", "linux-x64", 90},
      {"TOOL.APPIMAGE", "linux-generic", 80},
      {"tool-install.rpm", "linux-x64", 107},
      {"checksums.txt", "generic", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " @ " + c.platform);
    EXPECT_EQ(platformScore(c.name, c.platform), c.want);
  }
}

TEST(Assets, ScoreAssetByHostArchitecture) {
  struct Case {
    const char* name;
    const char* host;
    int score;
    bool excluded;
  };
  const Case cases[] = {
      {"tool-win-x64.exe", "", 110, false},
      {"tool-win-x64.exe", "amd64", 110, false},
      {"tool-win-x64.exe", "arm64", 95, false},
      {"tool-win-x64.exe", "386", 95, false},
      {"tool-win32.exe", "amd64", 100, false},
      {"tool-win32.exe", "386", 110, false},
      {"tool-win32.exe", "arm64", 95, false},
      {"tool-win-arm64.exe", "amd64", 95, false},
      {"tool-win-arm64.exe", "arm64", 110, false},
      {"tool-win-arm64.exe", "386", 95, false},
      {"tool-win-arm64.exe", "riscv64", 95, false},  // anything else counts as amd64
      {"source.tar.gz", "arm64", 8, false},
      {"tool-linux-arm64.tar.gz", "arm64", 0, true},
      {"tool.dmg", "amd64", 0, true},
      {"tool.sha256", "amd64", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.host);
    AssetScore s = ScoreAsset(c.name, c.host);
    EXPECT_EQ(s.Score, c.score);
    EXPECT_EQ(s.Excluded, c.excluded);
  }
}

std::vector<model::ReleaseFile> assetsOf(std::initializer_list<const char*> names) {
  std::vector<model::ReleaseFile> out;
  for (const char* n : names)
    out.push_back({n, static_cast<std::int64_t>(1000 + out.size()), std::string("https://dl/") + n, "application/octet-stream", ""});
  return out;
}

std::vector<std::string> namesOf(const std::vector<model::ReleaseFile>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a.Name);
  return out;
}

// One published release (recorded reply of the hosting service).
std::vector<model::ReleaseFile> recordedRelease() {
  std::ifstream in(std::string(SLM_FIXTURES_DIR) + "/repo-releases.json");
  auto doc = nlohmann::json::parse(in);
  std::vector<model::ReleaseFile> out;
  for (const auto& a : doc["body"][0]["assets"])
    out.push_back({a["name"], a["size"], a["browser_download_url"], a["content_type"], ""});
  return out;
}

TEST(Assets, RecordedRelease) {
  auto assets = recordedRelease();
  ASSERT_EQ(assets.size(), 9u);

  struct Want {
    const char* platform;
    const char* name;
    int score;
  };
  const Want best[] = {
      {"windows-x64", "hub-windows-amd64-2.12.8.zip", 100},
      {"windows-x86", "hub-windows-386-2.12.8.zip", 100},
      {"macos-x64", "hub-darwin-amd64-2.12.8.tgz", 90},
      {"linux-x64", "hub-linux-amd64-2.12.8.tgz", 90},
      {"linux-x86", "hub-linux-386-2.12.8.tgz", 90},
      {"linux-arm64", "hub-linux-arm64-2.12.8.tgz", 90},
      {"linux-armv7", "hub-linux-arm-2.12.8.tgz", 90},
      // FreeBSD is not a known system: both builds are generic and tie, the first name wins
      {"generic", "hub-freebsd-386-2.12.8.tgz", 0},
  };
  auto got = BestPerPlatform(assets);
  ASSERT_EQ(got.size(), std::size(best));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(best[i].platform);
    EXPECT_EQ(got[i].Platform, best[i].platform);
    EXPECT_EQ(got[i].Name, best[i].name);
    EXPECT_EQ(got[i].Score, best[i].score);
    const model::ReleaseFile* src = MatchPlatform(assets, best[i].platform);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->Name, best[i].name);
    EXPECT_EQ(got[i].URL, src->URL);
    EXPECT_EQ(got[i].Size, src->Size);
    EXPECT_TRUE(got[i].URL.starts_with("https://github.com/github/hub/releases/download/"));
  }

  const model::ReleaseFile* pick = MatchWindowsAsset(assets, "amd64");
  ASSERT_NE(pick, nullptr);
  EXPECT_EQ(pick->Name, "hub-windows-amd64-2.12.8.zip");
  pick = MatchWindowsAsset(assets, "386");
  ASSERT_NE(pick, nullptr);
  EXPECT_EQ(pick->Name, "hub-windows-386-2.12.8.zip");

  EXPECT_EQ(namesOf(RankedAssets(assets, "amd64")),
            (std::vector<std::string>{"hub-windows-amd64-2.12.8.zip", "hub-windows-386-2.12.8.zip",
                                      "hub-freebsd-386-2.12.8.tgz", "hub-freebsd-amd64-2.12.8.tgz",
                                      "hub-darwin-amd64-2.12.8.tgz", "hub-linux-386-2.12.8.tgz",
                                      "hub-linux-amd64-2.12.8.tgz", "hub-linux-arm-2.12.8.tgz",
                                      "hub-linux-arm64-2.12.8.tgz"}));
}

TEST(Assets, BestPerPlatform) {
  struct Case {
    const char* name;
    std::vector<model::ReleaseFile> assets;
    std::vector<std::string> want;  // "platform=name:score", in order
  };
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"junk only", assetsOf({"SHA256SUMS.txt", "tool.sig", " "}), {}},
      {"installer beats archive, packages by kind",
       assetsOf({"tool-win-x64.zip", "tool-linux-x64.tar.gz", "tool-setup-win-x64.exe", "tool-linux-x64.rpm",
                 "tool-linux-x64.deb", "tool.AppImage", "tool-src.tar.gz", "tool-src.zip"}),
       {"windows-x64=tool-setup-win-x64.exe:115", "linux-x64=tool-linux-x64.deb:105",
        "linux-generic=tool.AppImage:80", "generic=tool-src.zip:10"}},
      {"table order, android arm rows first",
       assetsOf({"app-x86_64.apk", "app-x86.apk", "app-armeabi-v7a.apk", "app-arm64-v8a.apk", "app.apk"}),
       {"android-arm64=app-arm64-v8a.apk:110", "android-armv7=app-armeabi-v7a.apk:110",
        "android-x86=app-x86.apk:110", "android-x64=app-x86_64.apk:110", "android-generic=app.apk:80"}},
      {"tie goes to the name first in folded order",
       assetsOf({"Beta-win64.zip", "alpha-win64.zip"}), {"windows-x64=alpha-win64.zip:100"}},
      {"tie, other input order", assetsOf({"alpha-win64.zip", "Beta-win64.zip"}),
       {"windows-x64=alpha-win64.zip:100"}},
      {"names equal when folded keep the first", assetsOf({"TOOL-win64.zip", "tool-win64.zip"}),
       {"windows-x64=TOOL-win64.zip:100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& p : BestPerPlatform(c.assets))
      got.push_back(p.Platform + "=" + p.Name + ":" + std::to_string(p.Score));
    EXPECT_EQ(got, c.want);
  }
}

TEST(Assets, MatchPlatform) {
  auto assets = assetsOf({"b-win64.zip", "a-win64.zip", "tool-setup-x64.exe", "src.zip", "Src.7z",
                          "tool-linux-arm64.deb", "notes.txt"});
  struct Case {
    const char* platform;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {"windows-x64", "tool-setup-x64.exe"},
      {"generic", "src.zip"},
      {"linux-arm64", "tool-linux-arm64.deb"},
      {"linux-x64", nullptr},
      {"Windows-x64", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    const model::ReleaseFile* got = MatchPlatform(assets, c.platform);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Name, c.want);
    EXPECT_GE(got, assets.data());
    EXPECT_LT(got, assets.data() + assets.size());
  }
  // Equal scores: the folded name decides, not the position.
  auto tie = assetsOf({"b-win64.zip", "a-win64.zip"});
  EXPECT_EQ(MatchPlatform(tie, "windows-x64"), &tie[1]);
}

TEST(Assets, MatchWindowsAsset) {
  struct Case {
    const char* name;
    std::vector<model::ReleaseFile> assets;
    const char* host;
    const char* want;  // nullptr: the user must choose
  };
  std::vector<Case> cases = {
      {"empty", {}, "amd64", nullptr},
      {"one source archive beside a checksum", assetsOf({"source.zip", "checksums.txt"}), "amd64", "source.zip"},
      {"two source archives", assetsOf({"source.zip", "source.tar.gz"}), "amd64", nullptr},
      {"equal Windows scores keep the earlier file", assetsOf({"b-win64.zip", "a-win64.zip"}), "amd64",
       "b-win64.zip"},
      {"installer among Linux packages", assetsOf({"tool.deb", "tool.rpm", "Tool-Setup.exe", "tool.AppImage"}),
       "amd64", "Tool-Setup.exe"},
      {"only Linux and macOS", assetsOf({"tool.deb", "tool.dmg", "tool-linux-arm64.tar.gz"}), "amd64", nullptr},
      {"Windows file wins over generic ones", assetsOf({"src.zip", "tool-win-arm64.zip", "docs.7z"}), "amd64",
       "tool-win-arm64.zip"},
      {"x64 host takes x64", assetsOf({"tool-win32.zip", "tool-win-arm64.zip", "tool-win64.zip"}), "", "tool-win64.zip"},
      {"x86 host takes x86", assetsOf({"tool-win64.zip", "tool-win32.zip"}), "386", "tool-win32.zip"},
      {"arm64 host takes arm64", assetsOf({"tool-win64.exe", "tool-win-arm64.zip"}), "arm64", "tool-win-arm64.zip"},
      {"arm64 host: x86 and x64 tie, earlier kept", assetsOf({"tool-win32.zip", "tool-win64.zip"}), "arm64",
       "tool-win32.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const model::ReleaseFile* got = MatchWindowsAsset(c.assets, c.host);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Name, c.want);
  }
}

TEST(Assets, RankedAssets) {
  struct Case {
    const char* name;
    std::vector<model::ReleaseFile> assets;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"excluded only: folded alphabetical",
       assetsOf({"tool.rpm", "Tool.dmg", "checksums.txt", "abc-linux.deb", "tool.AppImage"}),
       {"abc-linux.deb", "checksums.txt", "tool.AppImage", "Tool.dmg", "tool.rpm"}},
      {"score, then excluded",
       assetsOf({"tool.deb", "src.zip", "tool-win32.exe", "README.txt", "Tool-Setup-x64.exe", "src.tar.gz"}),
       {"Tool-Setup-x64.exe", "tool-win32.exe", "src.zip", "src.tar.gz", "README.txt", "tool.deb"}},
      {"names equal when folded keep input order", assetsOf({"tool.zip", "TOOL.zip", "Tool.zip"}),
       {"tool.zip", "TOOL.zip", "Tool.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RankedAssets(c.assets, "amd64");
    EXPECT_EQ(namesOf(got), c.want);
    for (const auto& a : got) {
      auto it = std::find_if(c.assets.begin(), c.assets.end(), [&](const model::ReleaseFile& x) { return x.Name == a.Name; });
      ASSERT_NE(it, c.assets.end());
      EXPECT_EQ(a.URL, it->URL);
      EXPECT_EQ(a.Size, it->Size);
    }
  }
}

// Callers that cache classifications get the same answers as from the records.
TEST(Assets, IndexFormsAgreeWithRecordForms) {
  std::vector<model::ReleaseFile> assets = recordedRelease();
  for (const auto& w : worked) assets.push_back({w.name, 1, std::string("u/") + w.name, "", ""});
  for (const char* n : {"b-win64.zip", "a-win64.zip", "A-WIN64.zip"}) assets.push_back({n, 2, n, "", ""});

  std::vector<ClassifiedName> named;
  for (const auto& a : assets) named.push_back({a.Name, ClassifyAsset(a.Name)});

  auto picks = BestIndexPerPlatform(named);
  auto best = BestPerPlatform(assets);
  ASSERT_EQ(picks.size(), best.size());
  for (size_t i = 0; i < picks.size(); ++i) {
    EXPECT_EQ(Platforms[picks[i].Row].ID, best[i].Platform);
    EXPECT_EQ(assets[picks[i].Index].Name, best[i].Name);
    EXPECT_EQ(picks[i].Score, best[i].Score);
  }
  for (const auto& p : Platforms) {
    SCOPED_TRACE(p.ID);
    auto i = MatchPlatformIndex(named, p.ID);
    const model::ReleaseFile* a = MatchPlatform(assets, p.ID);
    ASSERT_EQ(i.has_value(), a != nullptr);
    if (a) {
      EXPECT_EQ(&assets[*i], a);
    }
  }
  for (const char* host : {"amd64", "386", "arm64"}) {
    SCOPED_TRACE(host);
    auto i = MatchWindowsIndex(named, host);
    const model::ReleaseFile* a = MatchWindowsAsset(assets, host);
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(&assets[*i], a);
    std::vector<std::string> ordered;
    for (size_t k : RankedOrder(named, host)) ordered.push_back(assets[k].Name);
    EXPECT_EQ(ordered, namesOf(RankedAssets(assets, host)));
  }
}

// Classification uses per-thread working buffers; threads must not see each other's names.
TEST(Assets, ClassifyFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        const Worked& w = worked[(round + t * 5) % std::size(worked)];
        if (ClassifyAsset(w.name).Platform() != w.platform) ++wrong;
        if (normalizeAssetName(w.name) != (w.normalized[0] ? std::string(" ") + w.normalized + " " : "")) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Platforms, TableOrderAndLookup) {
  std::vector<std::string> ids;
  for (const auto& p : Platforms) ids.emplace_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "windows-x64", "windows-x86", "windows-arm64", "macos-x64", "macos-arm64", "macos-generic",
                     "linux-x64", "linux-x86", "linux-arm64", "linux-armv7", "linux-generic", "android-arm64",
                     "android-armv7", "android-x86", "android-x64", "android-generic", "generic"}));
  for (const auto& p : Platforms) {
    SCOPED_TRACE(p.ID);
    // Every identifier reads as its OS, "-", and its architecture or "generic".
    std::string joined = p.OS == "generic" ? "generic" : std::string(p.OS) + "-" + std::string(p.Arch.empty() ? "generic" : p.Arch);
    EXPECT_EQ(p.ID, joined);
    EXPECT_EQ(Platforms[PlatformIndex(p.ID)].ID, p.ID);
  }
  EXPECT_FALSE(IsPlatform("Windows-x64"));
  EXPECT_FALSE(IsPlatform("windows-x64 "));
  EXPECT_FALSE(IsPlatform(""));
  EXPECT_TRUE(IsPlatform("generic"));
}

}  // namespace
}  // namespace starloom::github
