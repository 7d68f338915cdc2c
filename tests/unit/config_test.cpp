#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "config/settings.h"
#include "support/tempdir.h"

using namespace starloom::config;
using starloom::testing::ScopedEnv;
using starloom::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own configuration folder and a clean environment.
struct ConfigEnv {
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", tmp.path().string().c_str()};
#ifdef _WIN32
  ScopedEnv home{"USERPROFILE", tmp.path().string().c_str()};
#else
  ScopedEnv home{"HOME", tmp.path().string().c_str()};
#endif
  ScopedEnv apiBase{"SLM_API_BASE", nullptr};
};

}  // namespace

TEST(Config, DirAndDefaults) {
  ConfigEnv env;
  EXPECT_EQ(Dir(), env.tmp.path() / "Starloom");
  EXPECT_EQ(Path(), env.tmp.path() / "Starloom" / "config.json");
  // Without ~/Downloads the folder falls back inside the configuration folder, uncreated.
  EXPECT_EQ(defaultDownloadDir(), Dir() / "downloads");
  fs::create_directories(env.tmp.path() / "Downloads");
  EXPECT_EQ(defaultDownloadDir(), env.tmp.path() / "Downloads");

  Config d = Config::Clone(nullptr);
  EXPECT_EQ(d.ProxyMode, "system");
  EXPECT_EQ(d.Concurrency, 8);
  EXPECT_EQ(d.RecentCount, 3);
  EXPECT_EQ(d.DownloadConnections, 4);
  EXPECT_EQ(d.DownloadMirror, "");
  EXPECT_EQ(d.TranslateEngine, "ai");
  EXPECT_EQ(d.AIModel, "") << "no default model";
  EXPECT_EQ(d.DownloadDir, (env.tmp.path() / "Downloads").string());
  EXPECT_TRUE(d.Token.empty() && d.AIKey.empty() && !d.HideOwned);
}

TEST(Config, LoadRepairsValues) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const Config&)> check;
  };
  std::vector<Case> cases = {
      {"only token with blanks", R"({"token": "  abc  "})",
       [](const Config& c) {
         Config want = Config::Defaults();
         want.Token = "abc";
         EXPECT_EQ(c, want);
       }},
      {"out of range numbers", R"({"concurrency": 0, "recentCount": 9})",
       [](const Config& c) {
         EXPECT_EQ(c.Concurrency, 8);
         EXPECT_EQ(c.RecentCount, 3);
       }},
      {"concurrency 17", R"({"concurrency": 17, "recentCount": 5})",
       [](const Config& c) {
         EXPECT_EQ(c.Concurrency, 8);
         EXPECT_EQ(c.RecentCount, 5);
       }},
      {"download connections out of range", R"({"downloadConnections": 17})",
       [](const Config& c) { EXPECT_EQ(c.DownloadConnections, 4); }},
      {"download connections kept", R"({"downloadConnections": 16, "downloadMirror": " https://m.example/ "})",
       [](const Config& c) {
         EXPECT_EQ(c.DownloadConnections, 16);
         EXPECT_EQ(c.DownloadMirror, "https://m.example/");
       }},
      {"capitalised proxy mode", R"({"proxyMode": "None"})",
       [](const Config& c) { EXPECT_EQ(c.ProxyMode, "system"); }},
      {"custom kept", R"({"proxyMode": "custom", "proxyUrl": " 127.0.0.1:7890 "})",
       [](const Config& c) {
         EXPECT_EQ(c.ProxyMode, "custom");
         EXPECT_EQ(c.ProxyURL, "127.0.0.1:7890");
       }},
      {"browser engine", R"({"translateEngine": "  Browser "})",
       [](const Config& c) { EXPECT_EQ(c.TranslateEngine, "browser"); }},
      {"unknown engine", R"({"translateEngine": "deepl"})",
       [](const Config& c) { EXPECT_EQ(c.TranslateEngine, "ai"); }},
      {"saved model kept", R"({"aiModel": " sensenova-6.8-flash-lite "})",
       [](const Config& c) { EXPECT_EQ(c.AIModel, "sensenova-6.8-flash-lite"); }},
      {"blank model", R"({"aiModel": "   ", "aiKey": " k ", "aiBaseUrl": " https://x/v1 "})",
       [](const Config& c) {
         EXPECT_EQ(c.AIModel, "");
         EXPECT_EQ(c.AIKey, "k");
         EXPECT_EQ(c.AIBaseURL, "https://x/v1");
       }},
      {"empty download dir", R"({"downloadDir": ""})",
       [](const Config& c) { EXPECT_EQ(c.DownloadDir, defaultDownloadDir().string()); }},
      {"download dir not trimmed", R"({"downloadDir": " /data/dl "})",
       [](const Config& c) { EXPECT_EQ(c.DownloadDir, " /data/dl "); }},
      {"watching defaults", R"({})",
       [](const Config& c) {
         EXPECT_EQ(c.AutoRefreshHours, 6);
         EXPECT_FALSE(c.Notify);
         EXPECT_FALSE(c.IncludePrereleases);
         EXPECT_FALSE(c.RunInBackground);
         EXPECT_FALSE(c.StartAtLogin);
       }},
      {"automatic checks off and the flags kept",
       R"({"autoRefreshHours": 0, "notify": true, "includePrereleases": true, "runInBackground": true, "startAtLogin": true})",
       [](const Config& c) {
         EXPECT_EQ(c.AutoRefreshHours, 0);
         EXPECT_TRUE(c.Notify);
         EXPECT_TRUE(c.IncludePrereleases);
         EXPECT_TRUE(c.RunInBackground);
         EXPECT_TRUE(c.StartAtLogin);
       }},
      {"an interval not offered", R"({"autoRefreshHours": 5})",
       [](const Config& c) { EXPECT_EQ(c.AutoRefreshHours, 6); }},
      {"a negative interval", R"({"autoRefreshHours": -24})",
       [](const Config& c) { EXPECT_EQ(c.AutoRefreshHours, 6); }},
      {"nulls and unknown keys", R"({"concurrency": null, "user": "octo", "later": [1]})",
       [](const Config& c) {
         EXPECT_EQ(c.Concurrency, 8);
         EXPECT_EQ(c.User, "octo");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv env;
    writeFile(Path(), c.file);
    auto got = Load();
    ASSERT_TRUE(got.has_value()) << got.error().text;
    c.check(*got);
    EXPECT_EQ(readFile(Path()), c.file);  // loading never rewrites the file
  }
}

TEST(Config, LoadFailures) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"wrong type", R"({"concurrency": "8"})"},
      {"malformed", R"({"token": )"},
      {"not an object", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv env;
    writeFile(Path(), c.file);
    auto got = Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text.starts_with("解析配置失败: ")) << got.error().text;
    EXPECT_NE(got.error().cause, nullptr);
    EXPECT_EQ(readFile(Path()), c.file);
  }
  ConfigEnv env;
  fs::create_directories(Path());  // a folder where the file should be
  auto got = Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text.starts_with("读取配置失败: ")) << got.error().text;
}

TEST(Config, ApiBaseComesFromEnvironmentOnlyAfterAFileExists) {
  ConfigEnv env;
  ScopedEnv base("SLM_API_BASE", "  http://127.0.0.1:9/api//  ");
  auto missing = Load();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->APIBase, "");
  Settings settings(*missing, Path());
  auto saved = settings.Update([](Config&) -> starloom::base::Result<void> { return {}; });
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)->APIBase, "http://127.0.0.1:9/api");
  EXPECT_EQ(Load()->APIBase, "http://127.0.0.1:9/api");
  // Never written to the file.
  EXPECT_EQ(readFile(Path()).find("apiBase"), std::string::npos);
}

TEST(Config, SaveIsAtomicOwnerOnlyAndOrdered) {
  ConfigEnv env;
  Config c = Config::Defaults();
  c.Token = " secret-token ";
  c.Concurrency = 4;
  ASSERT_TRUE(SaveTo(c, Path()).has_value());
  c.normalize();
  EXPECT_EQ(c.Token, "secret-token");

  EXPECT_FALSE(fs::exists(fs::path(Path().string() + ".tmp")));
#ifndef _WIN32  // no mode bits on Windows: the folder is in the user's own profile
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(Dir()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  std::string text = readFile(Path());
  EXPECT_NE(text.back(), '\n');
  const char* keys[] = {"token", "user", "proxyMode", "proxyUrl", "downloadDir", "concurrency",
                        "recentCount", "hideOwned", "translateEngine", "aiBaseUrl", "aiKey", "aiModel",
                        "autoRefreshHours", "notify", "includePrereleases", "runInBackground", "startAtLogin", "downloadMirror",
                        "downloadConnections"};
  size_t last = 0;
  for (const char* k : keys) {
    size_t at = text.find(std::string("\n  \"") + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  EXPECT_EQ(*Load(), c);
}

TEST(Config, ConcurrentSavesNeverCorruptTheFile) {
  ConfigEnv env;
  Settings settings(Config::Defaults(), Path());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([i, &settings] {
      for (int k = 0; k < 20; ++k) {
        auto r = settings.Update([&](Config& c) -> starloom::base::Result<void> {
          c.User = "user" + std::to_string(i);
          return {};
        });
        ASSERT_TRUE(r.has_value());
      }
    });
  }
  for (auto& t : ts) t.join();
  auto got = Load();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(got->User.starts_with("user"));
  EXPECT_EQ(*got, *settings.Current()) << "the file holds the last published record";
  EXPECT_EQ(settings.Current().generation, 160u);
  EXPECT_FALSE(fs::exists(fs::path(Path().string() + ".tmp")));
}

TEST(Config, Validate) {
  struct Case {
    const char* name;
    std::int64_t concurrency, recent;
    const char* mode;
    const char* proxy;
    const char* err;  // "" = valid
    std::int64_t hours = DefaultAutoRefreshHours;
    std::int64_t connections = DefaultConnections;
  } cases[] = {
      {"defaults", 8, 3, "system", "", ""},
      {"concurrency first", 20, 9, "system", "", "并发数需在 1-16 之间"},
      {"recent", 16, 0, "system", "", "最近版本数需在 1-5 之间"},
      {"custom bad proxy", 1, 5, "custom", "ftp://h:1", "不支持的代理协议 \"ftp\"（可用 http/https/socks5）"},
      {"custom empty", 1, 5, "custom", "", "代理地址不能为空"},
      {"custom good", 1, 5, "custom", "socks5://127.0.0.1:1080", ""},
      {"bad proxy ignored outside custom", 8, 3, "none", "ftp://x", ""},
      {"interval not offered", 8, 3, "system", "", "自动检查间隔需为 0、1、3、6、12 或 24 小时", 2},
      {"checks off", 8, 3, "system", "", "", 0},
      {"daily", 8, 3, "system", "", "", 24},
      {"sixteen connections", 8, 3, "system", "", "", 6, 16},
      {"no connection", 8, 3, "system", "", "下载连接数需在 1-16 之间", 6, 0},
      {"seventeen connections", 8, 3, "system", "", "下载连接数需在 1-16 之间", 6, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.AutoRefreshHours = c.hours;
    cfg.DownloadConnections = c.connections;
    cfg.Concurrency = c.concurrency;
    cfg.RecentCount = c.recent;
    cfg.ProxyMode = c.mode;
    cfg.ProxyURL = c.proxy;
    auto r = cfg.Validate();
    if (std::string(c.err).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.err);
    }
  }
}

// The mirror address: where a release file goes, and which addresses are refused.
TEST(Config, DownloadMirror) {
  const std::string file = "https://github.com/o/r/releases/download/v1/f.zip";
  struct Case {
    const char* mirror;
    std::string want;     // the address of file through the mirror
    const char* problem;  // "" = accepted
  } cases[] = {
      {"https://mirror.example/{url}", "https://mirror.example/" + file, ""},
      {"https://mirror.example/dl?u={url}", "https://mirror.example/dl?u=" + file, ""},
      {"https://mirror.example/", "https://mirror.example/" + file, ""},
      {" https://mirror.example ", "https://mirror.example/" + file, ""},
      {"http://127.0.0.1:8080/{url}", "http://127.0.0.1:8080/" + file, ""},
      {"http://localhost:8080/", "http://localhost:8080/" + file, ""},
      {"http://mirror.example/{url}", "", "下载加速地址必须以 https:// 开头"},
      {"ftp://mirror.example/{url}", "", "下载加速地址必须以 https:// 开头"},
      {"mirror.example/{url}", "", "下载加速地址无效"},
      {"https:///{url}", "", "下载加速地址无效"},
      {"https://{url}", "", "下载加速地址无效"},
      {"https://mirror.example{url}", "", "下载加速地址无效"},
      {"https://mirror.example:{url}", "", "下载加速地址无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mirror);
    EXPECT_EQ(MirrorProblem(c.mirror), c.problem);
    if (*c.problem == 0) {
      EXPECT_EQ(MirrorURL(c.mirror, file), c.want);
    }
    Config cfg = Config::Defaults();
    cfg.DownloadMirror = c.mirror;
    EXPECT_EQ(cfg.Validate().has_value(), *c.problem == 0);
  }
  EXPECT_EQ(MirrorProblem(""), "") << "none set";
}

TEST(Config, ParseProxy) {
  struct Case {
    const char* name;
    const char* in;
    const char* scheme;  // nullptr: fails with err
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"no scheme", "127.0.0.1:7890", "http", "127.0.0.1", "7890", nullptr},
      {"socks5 with blanks", "  socks5://127.0.0.1:1080 ", "socks5", "127.0.0.1", "1080", nullptr},
      {"socks5h", "socks5h://proxy.lan:1080", "socks5h", "proxy.lan", "1080", nullptr},
      {"capital scheme", "HTTP://proxy.lan:3128", "http", "proxy.lan", "3128", nullptr},
      {"https no port", "https://proxy.lan", "https", "proxy.lan", "", nullptr},
      {"ftp", "ftp://h:21", nullptr, nullptr, nullptr, "不支持的代理协议 \"ftp\"（可用 http/https/socks5）"},
      {"scheme only", "http://", nullptr, nullptr, nullptr, "代理地址缺少主机与端口"},
      {"empty", "", nullptr, nullptr, nullptr, "代理地址不能为空"},
      {"blanks", "   ", nullptr, nullptr, nullptr, "代理地址不能为空"},
      {"one slash after the scheme", "htp:/127.0.0.1:7890", nullptr, nullptr, nullptr,
       "代理地址格式不对，应为 协议://主机:端口，如 http://127.0.0.1:7890"},
      {"a path", "http://proxy.lan:3128/x", nullptr, nullptr, nullptr,
       "代理地址格式不对，应为 协议://主机:端口，如 http://127.0.0.1:7890"},
      {"port zero", "http://proxy.lan:0", nullptr, nullptr, nullptr, "代理端口需在 1-65535 之间"},
      {"trailing slash", "http://proxy.lan:3128/", "http", "proxy.lan", "3128", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseProxy(c.in);
    if (c.scheme == nullptr) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().text, c.err);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().text;
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
  }
  for (const char* in : {"http://[::1", "socks5://u@%%3128", "socks5://u@%3%3128"}) {
    SCOPED_TRACE(in);
    auto bad = ParseProxy(in);
    ASSERT_FALSE(bad.has_value()) << bad->url;
    EXPECT_TRUE(bad.error().text.starts_with("代理地址无效: ")) << bad.error().text;
  }
}

TEST(Config, MaskTokenAndAIHelpers) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abcdefghij", "abcd****ghij"}, {"abcdefgh", "****"}, {"   ", ""}, {"", ""},
      {" abcdefghi ", "abcd****fghi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskToken(c.in), c.out);
  }
  Config cfg;
  EXPECT_EQ(cfg.EffectiveAIBaseURL(), DefaultBaseURL);
  EXPECT_FALSE(cfg.HasAIKey());
  cfg.AIBaseURL = " https://example.invalid/v1 ";
  cfg.AIKey = "  ";
  EXPECT_EQ(cfg.EffectiveAIBaseURL(), "https://example.invalid/v1");
  EXPECT_FALSE(cfg.HasAIKey());
  std::string base = DefaultBaseURL;
  EXPECT_TRUE(base.starts_with("https://") && base.ends_with("/v1"));
}

// Snapshots never change; an update publishes the next one only when the change, its check
// and its save all succeed.
TEST(Settings, UpdatePublishesOnlyWhatWasSaved) {
  ConfigEnv env;
  Config first = Config::Defaults();
  first.Concurrency = 4;
  Settings settings(first, Path());
  auto before = settings.Current();
  EXPECT_EQ(before.generation, 0u);

  struct Case {
    const char* name;
    std::function<starloom::base::Result<void>(Config&)> change;
    std::string want;
  };
  std::vector<Case> refused = {
      {"change fails", [](Config& c) -> starloom::base::Result<void> {
         c.Concurrency = 2;
         return starloom::base::fail("不行");
       }, "不行"},
      {"check fails", [](Config& c) -> starloom::base::Result<void> {
         c.ProxyMode = ProxyCustom;
         c.ProxyURL = "ftp://x:1";
         return {};
       }, "不支持的代理协议"},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = settings.Update(c.change);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find(c.want), std::string::npos) << r.error().text;
    EXPECT_EQ(settings.Current().generation, 0u);
    EXPECT_EQ(settings.Current()->Concurrency, 4);
  }
  EXPECT_FALSE(fs::exists(Path())) << "nothing refused is saved";

  auto next = settings.Update([](Config& c) -> starloom::base::Result<void> {
    c.Concurrency = 6;
    c.Token = "  tok  ";
    return {};
  });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->generation, 1u);
  EXPECT_EQ((*next)->Token, "tok") << "published normalised";
  EXPECT_EQ(*Load(), **next);
  EXPECT_EQ(before->Concurrency, 4) << "a snapshot handed out earlier stays as it was";

  // A save that fails publishes nothing.
  Settings unwritable(first, env.tmp.path() / "file-not-folder" / "config.json");
  std::ofstream(env.tmp.path() / "file-not-folder") << "x";
  auto failed = unwritable.Update([](Config& c) -> starloom::base::Result<void> {
    c.Concurrency = 2;
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(unwritable.Current().generation, 0u);
  EXPECT_EQ(unwritable.Current()->Concurrency, 4);
}

TEST(Config, DamagedFileKeepsEveryFieldThatReads) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const Config&)> check;
    std::vector<std::string> named;  // in the problem text
  } cases[] = {
      {"cut inside the AI key",
       R"({"token": "ghp_kept_1234", "aiBaseUrl": "https://ai.example/v1", "aiKey": "sk-cut-off-)",
       [](const Config& c) {
         EXPECT_EQ(c.Token, "ghp_kept_1234");
         EXPECT_EQ(c.AIBaseURL, "https://ai.example/v1");
         EXPECT_EQ(c.AIKey, "");
       },
       {}},
      {"missing comma",
       R"({"token": "ghp_kept_1234" "concurrency": 4, "proxyMode": "custom", "proxyUrl": "http://127.0.0.1:7890"})",
       [](const Config& c) {
         EXPECT_EQ(c.Token, "ghp_kept_1234");
         EXPECT_EQ(c.Concurrency, 4);
         EXPECT_EQ(c.ProxyMode, "custom");
         EXPECT_EQ(c.ProxyURL, "http://127.0.0.1:7890");
       },
       {}},
      {"wrongly typed fields fall back alone",
       R"({"token": "ghp_kept_1234", "concurrency": "8", "notify": "yes", "recentCount": 2, "aiKey": "sk-kept"})",
       [](const Config& c) {
         EXPECT_EQ(c.Token, "ghp_kept_1234");
         EXPECT_EQ(c.Concurrency, DefaultConcurrency);
         EXPECT_FALSE(c.Notify);
         EXPECT_EQ(c.RecentCount, 2);
         EXPECT_EQ(c.AIKey, "sk-kept");
       },
       {"concurrency", "notify"}},
      {"not an object", "[1,2]", [](const Config& c) { EXPECT_EQ(c, Config::Defaults()); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv env;
    Salvaged s = Salvage(c.file);
    EXPECT_FALSE(s.problem.empty());
    c.check(s.config);
    for (const auto& n : c.named) EXPECT_NE(s.problem.find(n), std::string::npos) << s.problem;
    // The problem reaches the log: it never quotes the file.
    for (const char* secret : {"ghp_kept", "sk-cut", "sk-kept"}) {
      EXPECT_EQ(s.problem.find(secret), std::string::npos) << s.problem;
    }
  }
  EXPECT_TRUE(Salvage(R"({"token": "x", "concurrency": 4})").problem.empty());
}

TEST(Config, DamagedFileIsCopiedAsideNumberedAndRewritten) {
  ConfigEnv env;
  const std::string first = R"({"token": "ghp_kept_1234", "concurrency": "8", "aiKey": "sk-kept-5678"})";
  writeFile(Path(), first);
  auto got = LoadRecovering(Path());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->backup, "config.json.broken");
  EXPECT_FALSE(got->problem.empty());
  EXPECT_EQ(readFile(Path().string() + ".broken"), first);
#ifndef _WIN32
  EXPECT_EQ(fs::status(Path().string() + ".broken").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // The file now holds what was read, so the next save (or start) starts from it.
  auto reread = LoadFrom(Path());
  ASSERT_TRUE(reread) << reread.error().text;
  EXPECT_EQ(reread->Token, "ghp_kept_1234");
  EXPECT_EQ(reread->AIKey, "sk-kept-5678");

  // A second damage never replaces the first copy.
  const std::string second = R"({"token": "ghp_second)";
  writeFile(Path(), second);
  got = LoadRecovering(Path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->backup, "config.json.broken.1");
  EXPECT_EQ(readFile(Path().string() + ".broken"), first);
  EXPECT_EQ(readFile(Path().string() + ".broken.1"), second);

  // A whole file is left as it is.
  const std::string whole = readFile(Path());
  got = LoadRecovering(Path());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->problem.empty());
  EXPECT_EQ(got->backup, "");
  EXPECT_EQ(readFile(Path()), whole);
  EXPECT_FALSE(fs::exists(Path().string() + ".broken.2"));
}

TEST(Config, SecretsNameTokenKeyAndProxyPasswords) {
  ConfigEnv env;
  ScopedEnv proxy("HTTPS_PROXY", "http://me:env%2Fpass@127.0.0.1:3128");
  Config c;
  c.Token = "ghp_token_1";
  c.AIKey = "sk-key-2";
  c.ProxyURL = "socks5://user:p%40ss@127.0.0.1:1080/";
  auto got = Secrets(c);
  for (const char* want : {"ghp_token_1", "sk-key-2", "p@ss", "p%40ss", "env/pass", "env%2Fpass"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }
  for (const char* notSecret : {"user", "me", "127.0.0.1"}) {
    EXPECT_EQ(std::find(got.begin(), got.end(), notSecret), got.end()) << notSecret;
  }
}
