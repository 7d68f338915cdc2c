#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/time.h"
#include "download/downloader.h"
#include "net/http.h"
#include "support/file_server.h"
#include "support/settings.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using starloom::download::Downloader;
using starloom::download::Options;
using starloom::download::Task;
using starloom::testsupport::FileServer;
using starloom::testsupport::Reply;
using starloom::testing::TempDir;
namespace download = starloom::download;
namespace net = starloom::net;
namespace base = starloom::base;
namespace config = starloom::config;
namespace testsupport = starloom::testsupport;

namespace {

void touch(const fs::path& p, const std::string& content = "x") { std::ofstream(p, std::ios::binary) << content; }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string bodyOf(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 13 + i / 97) % 58);
  return s;
}

// Records every emitted task and every log line.
struct Recorder {
  struct Seen {
    Task task;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex mu;
  std::vector<Seen> events;
  std::vector<std::string> logs;

  std::vector<Seen> of(const std::string& id) const {
    std::lock_guard lock(mu);
    std::vector<Seen> out;
    for (const auto& e : events) {
      if (e.task.ID == id) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> logLines() const {
    std::lock_guard lock(mu);
    return logs;
  }
};

struct Fixture {
  explicit Fixture(std::chrono::milliseconds pause = 5ms, std::string token = "",
                   const std::function<void(Options&)>& tweak = {}) {
    Options o;
    settings = testsupport::downloadSettings((tmp.path() / "dl").string(), std::move(token));
    o.settings = settings;
    o.emit = [this](const Task& t) {
      std::lock_guard lock(rec.mu);
      rec.events.push_back({t, std::chrono::steady_clock::now()});
    };
    o.logf = base::LogFn([this](std::string_view line) {
      std::lock_guard lock(rec.mu);
      rec.logs.emplace_back(line);
    });
    o.tokenBase = server.url("/api");
    o.retryPause = pause;
    if (tweak) tweak(o);
    d = std::make_unique<Downloader>(std::move(o));
  }

  fs::path dir() const { return tmp.path() / "dl"; }

  std::optional<Task> find(const std::string& id) const {
    for (auto& t : d->List()) {
      if (t.ID == id) return t;
    }
    return std::nullopt;
  }

  // Polls until pred(task) holds; the last seen copy either way.
  Task waitFor(const std::string& id, const std::function<bool(const Task&)>& pred,
               std::chrono::milliseconds timeout = 10s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto t = find(id);
      if ((t && pred(*t)) || std::chrono::steady_clock::now() > end) return t.value_or(Task{});
      std::this_thread::sleep_for(5ms);
    }
  }
  Task waitEnd(const std::string& id, std::chrono::milliseconds timeout = 10s) const {
    return waitFor(id, [](const Task& t) { return t.finished(); }, timeout);
  }

  Task start(const std::string& path, const std::string& name, const std::string& repo = "o/r") {
    auto t = d->Start(repo, server.url(path), name);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text);
    return t.value_or(Task{});
  }

  TempDir tmp;
  FileServer server;
  Recorder rec;
  std::shared_ptr<config::Settings> settings;
  std::unique_ptr<Downloader> d;  // last: its runs end before the server and recorder go
};

}  // namespace

TEST(SanitizeFileName, Cases) {
  std::string long200 = std::string(196, 'a') + ".exe";
  std::string exactly180 = std::string(176, 'b') + ".zip";
  // 60 three-byte characters (180 bytes) + one more: the cut must not split a character.
  std::string han;
  for (int i = 0; i < 61; ++i) han += "中";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "tool-1.2.zip", "tool-1.2.zip"},
      {"surrounding white space", " \t tool.zip \n", "tool.zip"},
      {"path climbing", "../x.exe", "_x.exe"},
      {"windows path", "C:\\Windows\\evil.dll", "C__Windows_evil.dll"},
      {"unsafe characters", "a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
      {"control characters", std::string("a\0b\x1f" "c\x7f.txt", 10), "a_b_c_.txt"},
      {"only dots and spaces", ". . .. ", ""},
      {"only replaced then trimmed", "..", ""},
      {"leading and trailing dots", "...name.txt...", "name.txt"},
      {"long keeps extension", long200, std::string(160, 'a') + ".exe"},
      {"exactly 180 bytes", exactly180, exactly180},
      {"long without dot", std::string(200, 'c'), std::string(160, 'c')},
      {"cut keeps UTF-8 whole", han, [] {
         std::string s;
         for (int i = 0; i < 53; ++i) s += "中";
         return s;
       }()},
      {"non-ASCII kept", "工具 v1.zip", "工具 v1.zip"},
      {"right-to-left override removed", "inv\u202Egpj.exe", "invgpj.exe"},
      {"every bidirectional control removed",
       "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069.txt", "abcdefghi.txt"},
      {"neighbours of the controls kept", "a\u2029\u2065\u202F.txt", "a\u2029\u2065\u202F.txt"},
      {"device name", "CON", "_CON"},
      {"device name with extension", "NUL.txt", "_NUL.txt"},
      {"numbered device", "COM1.exe", "_COM1.exe"},
      {"device name in lower case, two extensions", "aux.tar.gz", "_aux.tar.gz"},
      {"printer port", "lpt9", "_lpt9"},
      {"device name only as a prefix", "CONSOLE.exe", "CONSOLE.exe"},
      {"COM0 is not a device", "COM0.exe", "COM0.exe"},
      {"long extension cut with the name", "a." + std::string(249, 'x'), "a." + std::string(158, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download::SanitizeFileName(c.in), c.want);
    // With a counter and ".part" every name still fits the usual 255-byte limit.
    EXPECT_LE(c.want.size() + std::string(" (999)").size() + std::string(".part").size(), 255u);
  }
}

TEST(UniquePath, SkipsTakenNamesAndPartialFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // a trailing "/" makes a folder
    std::string file;
    std::string want;
  } cases[] = {
      {"free", {}, "tool.zip", "tool.zip"},
      {"file present", {"tool.zip"}, "tool.zip", "tool (1).zip"},
      {"partial file left over", {"tool.zip.part"}, "tool.zip", "tool (1).zip"},
      {"several taken", {"tool.zip", "tool (1).zip", "tool (2).zip.part"}, "tool.zip", "tool (3).zip"},
      {"only the last extension set apart", {"tool.tar.gz"}, "tool.tar.gz", "tool.tar (1).gz"},
      {"no extension", {"README"}, "README", "README (1)"},
      {"a folder counts", {"tool.zip/"}, "tool.zip", "tool (1).zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& p : c.present) {
      if (p.ends_with('/')) fs::create_directory(tmp.path() / p.substr(0, p.size() - 1));
      else touch(tmp.path() / p);
    }
    EXPECT_EQ(download::UniquePath(tmp.path(), c.file), tmp.path() / c.want);
  }
  TempDir tmp;
  auto taken = [&](const fs::path& p) { return p == tmp.path() / "a.bin" || p == tmp.path() / "a (1).bin"; };
  EXPECT_EQ(download::UniquePath(tmp.path(), "a.bin", taken), tmp.path() / "a (2).bin");
}

TEST(Downloader, DownloadsWithAndWithoutDeclaredLength) {
  Fixture f(5ms, "secret");
  std::string body = bodyOf(300 * 1024 + 17);
  f.server.serve("/sized.bin", Reply{.body = body});
  f.server.serve("/chunked.bin", Reply{.body = body, .chunked = true});
  f.server.serve("/empty.bin", Reply{.body = ""});

  struct Case {
    const char* name;
    std::string path;
    std::string want;
    std::int64_t wantTotal;
  } cases[] = {
      {"declared length", "/sized.bin", body, static_cast<std::int64_t>(body.size())},
      {"no declared length", "/chunked.bin", body, 0},
      {"empty body", "/empty.bin", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task queued = f.start(c.path, c.path.substr(1));
    EXPECT_EQ(queued.Status, "queued");
    EXPECT_EQ(queued.Attempt, 0);
    EXPECT_EQ(queued.Path, (f.dir() / c.path.substr(1)).string());
    Task t = f.waitEnd(queued.ID);
    EXPECT_EQ(t.Status, "done") << t.Error;
    EXPECT_EQ(t.Attempt, 1);
    EXPECT_EQ(t.Total, c.wantTotal);
    EXPECT_EQ(t.Downloaded, static_cast<std::int64_t>(c.want.size()));
    EXPECT_EQ(t.Speed, 0);
    EXPECT_EQ(t.Error, "");
    EXPECT_FALSE(t.FinishedAt.empty());
    EXPECT_EQ(readFile(t.Path), c.want);
    EXPECT_FALSE(fs::exists(t.Path + ".part"));

    auto seen = f.rec.of(t.ID);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().task.Status, "queued");
    EXPECT_EQ(seen[1].task.Status, "downloading");
    EXPECT_EQ(seen.back().task.Status, "done");

    auto hits = f.server.hits(c.path);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].userAgent, "Starloom/1.2");
    EXPECT_EQ(hits[0].accept, "application/octet-stream");
    EXPECT_EQ(hits[0].authorization, "") << "the token must not go to hosts other than the API";
  }
  EXPECT_EQ(f.d->Active(), 0);
  std::vector<std::string> logs = f.rec.logLines();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](auto& l) { return l.starts_with("下载完成: t"); }), 3);
}

TEST(Downloader, ProgressIsSpacedAndCompleteWriteIsReported) {
  Fixture f;
  // 24 blocks of 64 KiB, 30 ms apart: about 0.7 s of transfer.
  std::string body = bodyOf(24 * 64 * 1024);
  f.server.serve("/sized", Reply{.body = body, .pace = 30ms});
  f.server.serve("/chunked", Reply{.body = body, .chunked = true, .pace = 30ms});
  for (std::string path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    Task t = f.waitEnd(f.start(path, "p.bin").ID);
    ASSERT_EQ(t.Status, "done") << t.Error;
    EXPECT_EQ(readFile(t.Path), body);
    std::vector<Recorder::Seen> writes;
    for (auto& s : f.rec.of(t.ID)) {
      if (s.task.Status == "downloading" && s.task.Downloaded > 0) writes.push_back(s);
    }
    ASSERT_GE(writes.size(), 2u);
    bool sized = path == "/sized";
    // Between the first write and the completing one, emissions keep their distance.
    size_t spaced = sized ? writes.size() - 1 : writes.size();
    for (size_t i = 1; i < spaced; ++i) {
      EXPECT_GE(writes[i].at - writes[i - 1].at, 190ms) << i;
    }
    if (sized) {
      EXPECT_EQ(writes.back().task.Downloaded, static_cast<std::int64_t>(body.size()));
    }
    EXPECT_GT(writes.back().task.Speed, 0);
    for (size_t i = 1; i < writes.size(); ++i) EXPECT_GE(writes[i].task.Downloaded, writes[i - 1].task.Downloaded);
  }
}

TEST(Downloader, NotFoundThreeTimesFailsAfterRealPauses) {
  Fixture f(1000ms);
  f.server.serve("/missing", Reply{.status = 404, .body = "nope"});
  Task t = f.waitEnd(f.start("/missing", "m.zip").ID, 15s);
  auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Attempt, 3);
  EXPECT_EQ(t.Error, "下载失败，HTTP 404");
  EXPECT_EQ(t.FailKind, download::FailHTTP);
  EXPECT_EQ(t.FailStatus, 404);
  EXPECT_EQ(t.Downloaded, 0);
  auto hits = f.server.hits("/missing");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_GE(hits[1].at - hits[0].at, 950ms);
  EXPECT_GE(hits[2].at - hits[1].at, 1950ms);
  auto total = end - hits[0].at;
  EXPECT_GE(total, 2950ms);
  EXPECT_LE(total, 4000ms);
  EXPECT_EQ(f.rec.logLines(), (std::vector<std::string>{"下载失败（第 1 次）: 下载失败，HTTP 404",
                                                         "下载失败（第 2 次）: 下载失败，HTTP 404",
                                                         "下载失败（第 3 次）: 下载失败，HTTP 404"}));
  // While it waits, the task stays "downloading" and shows the failure.
  bool shownWhileWaiting = false;
  for (auto& s : f.rec.of(t.ID)) {
    if (s.task.Status == "downloading" && s.task.Error == "下载失败，HTTP 404") shownWhileWaiting = true;
  }
  EXPECT_TRUE(shownWhileWaiting);
  EXPECT_TRUE(listDir(f.dir()).empty());
}

TEST(Downloader, RejectsEveryStatusButOK) {
  Fixture f(1ms);
  f.server.serve("/partial", Reply{.status = 206, .body = "part"});
  Task t = f.waitEnd(f.start("/partial", "p.bin").ID);
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Error, "下载失败，HTTP 206");
  EXPECT_EQ(f.server.hits("/partial").size(), 3u);
  EXPECT_TRUE(listDir(f.dir()).empty());
}

TEST(Downloader, RetriesACutShortReplyFromTheStart) {
  Fixture f;
  std::string body = bodyOf(512 * 1024);
  f.server.script("/flaky", {Reply{.body = body, .cutAfter = 200 * 1024}, Reply{.body = body}});
  Task t = f.waitEnd(f.start("/flaky", "flaky.bin").ID);
  EXPECT_EQ(t.Status, "done") << t.Error;
  EXPECT_EQ(t.Attempt, 2);
  EXPECT_EQ(t.Error, "");
  EXPECT_EQ(readFile(t.Path), body);
  EXPECT_EQ(listDir(f.dir()), std::vector<std::string>{"flaky.bin"});
  EXPECT_EQ(f.server.hits("/flaky").size(), 2u);
  // The second attempt counts from zero again once its reply arrives.
  std::vector<std::int64_t> second;
  for (auto& s : f.rec.of(t.ID)) {
    if (s.task.Attempt == 2 && s.task.Status == "downloading") second.push_back(s.task.Downloaded);
  }
  ASSERT_GE(second.size(), 3u);
  EXPECT_GT(second[0], 0) << "the count of the first attempt shows until the reply";
  EXPECT_EQ(second[1], 0);
  EXPECT_EQ(second[2], 64 * 1024);
  auto logs = f.rec.logLines();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].starts_with("下载失败（第 1 次）: ")) << logs[0];
}

TEST(Downloader, CancelDuringTransferAndDuringPause) {
  Fixture f(10s);
  std::string body = bodyOf(400 * 1024);
  f.server.serve("/held", Reply{.body = body, .holdAfter = 192 * 1024});
  f.server.serve("/gone", Reply{.status = 404});

  Task held = f.start("/held", "held.bin");
  f.waitFor(held.ID, [](const Task& t) { return t.Downloaded > 0; });
  EXPECT_TRUE(fs::exists(held.Path + ".part"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.d->Cancel(held.ID));
  Task t = f.waitEnd(held.ID);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(t.Status, "canceled");
  EXPECT_EQ(t.Error, "");
  EXPECT_EQ(t.Attempt, 1);
  EXPECT_FALSE(fs::exists(held.Path + ".part"));
  EXPECT_FALSE(fs::exists(held.Path));
  EXPECT_FALSE(f.d->Cancel(held.ID)) << "an ended task cannot be cancelled";

  Task gone = f.start("/gone", "gone.bin");
  f.waitFor(gone.ID, [](const Task& t) { return !t.Error.empty(); });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.d->Cancel(gone.ID));
  t = f.waitEnd(gone.ID);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(t.Status, "canceled");
  EXPECT_EQ(t.Attempt, 1);
  EXPECT_EQ(t.Error, "下载失败，HTTP 404") << "the last failure stays visible";
  EXPECT_EQ(f.server.hits("/gone").size(), 1u);

  EXPECT_FALSE(f.d->Cancel("t1-99"));
  EXPECT_TRUE(listDir(f.dir()).empty());
  EXPECT_EQ(f.rec.logLines(), std::vector<std::string>{"下载失败（第 1 次）: 下载失败，HTTP 404"});
}

TEST(Downloader, FileNamesStayInsideTheFolderAndApart) {
  Fixture f;
  std::string body = bodyOf(100 * 1024);
  f.server.serve("/held", Reply{.body = body, .holdAfter = 64 * 1024});
  f.server.serve("/f", Reply{.body = "data"});
  fs::create_directories(f.dir());
  touch(f.dir() / "old.zip.part");

  // Two downloads of one name before either has written anything: each gets its own path.
  Task a = f.start("/held", "tool.zip");
  Task b = f.start("/held", "tool.zip");
  Task c = f.start("/f", "old.zip");
  Task d = f.start("/f", "../x.exe");
  Task e = f.start("/f", " . .. ");
  Task g = f.start("/f", "tool.tar.gz");
  Task h = f.start("/f", "tool.tar.gz");
  EXPECT_EQ(a.Path, (f.dir() / "tool.zip").string());
  EXPECT_EQ(b.Path, (f.dir() / "tool (1).zip").string());
  EXPECT_EQ(c.Path, (f.dir() / "old (1).zip").string());
  EXPECT_EQ(d.Name, "_x.exe");
  EXPECT_EQ(d.Path, (f.dir() / "_x.exe").string());
  EXPECT_EQ(e.Name, "download.bin");
  EXPECT_EQ(g.Path, (f.dir() / "tool.tar.gz").string());
  EXPECT_EQ(h.Path, (f.dir() / "tool.tar (1).gz").string());
  EXPECT_EQ(f.d->Active() >= 2, true);
  f.server.release();
  for (auto& t : {a, b, c, d, e, g, h}) EXPECT_EQ(f.waitEnd(t.ID).Status, "done") << t.Name;
  EXPECT_EQ(readFile(a.Path), body);
  EXPECT_EQ(readFile(b.Path), body);
  EXPECT_EQ(listDir(f.dir()), (std::vector<std::string>{"_x.exe", "download.bin", "old (1).zip", "old.zip.part",
                                                        "tool (1).zip", "tool.tar (1).gz", "tool.tar.gz", "tool.zip"}));
  EXPECT_FALSE(fs::exists(f.tmp.path() / "x.exe"));

  // A third download of the finished name moves on, now that the file is there.
  Task i = f.start("/f", "tool.zip");
  EXPECT_EQ(i.Path, (f.dir() / "tool (2).zip").string());
  f.waitEnd(i.ID);

  auto list = f.d->List();
  ASSERT_EQ(list.size(), 8u);
  for (size_t k = 1; k < list.size(); ++k) EXPECT_GE(list[k - 1].CreatedAt, list[k].CreatedAt);
  EXPECT_EQ(f.d->Active(), 0);
}

// In a folder that someone else can write to, names taken behind the downloader's back never
// redirect or replace anything: a link planted at the partial name or a file or link that
// appears at the final name leaves its target alone, and the download lands under the next
// free name.
TEST(Downloader, TakenNamesAreNeverOverwritten) {
  struct Case {
    const char* name;
    bool afterFailedAttempt;  // plant between a failed first attempt and the retry (else mid-transfer)
    std::function<void(const fs::path& dir, const fs::path& victim)> plant;
    std::vector<std::string> listing;  // the folder afterwards
  };
  const std::vector<Case> cases = {
#ifndef _WIN32  // links need rights a Windows user does not have by default
      {"link at the partial name before the retry", true,
       [](const fs::path& dir, const fs::path& victim) { fs::create_symlink(victim, dir / "x.zip.part"); },
       {"x (1).zip", "x.zip.part"}},
      {"dangling link at the partial name before the retry", true,
       [](const fs::path& dir, const fs::path& victim) {
         fs::create_symlink(victim.parent_path() / "nothing-yet", dir / "x.zip.part");
       },
       {"x (1).zip", "x.zip.part"}},
      {"link appearing at the final name during the transfer", false,
       [](const fs::path& dir, const fs::path& victim) { fs::create_symlink(victim, dir / "x.zip"); },
       {"x (1).zip", "x.zip"}},
#endif
      {"file appearing at the final name during the transfer", false,
       [](const fs::path& dir, const fs::path&) { touch(dir / "x.zip", "someone else's"); }, {"x (1).zip", "x.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(300ms);
    fs::path victim = f.tmp.path() / "victim.txt";
    touch(victim, "precious");
    std::string body = bodyOf(200 * 1024);
    if (c.afterFailedAttempt) {
      f.server.script("/x", {Reply{.status = 503}, Reply{.body = body}});
    } else {
      f.server.serve("/x", Reply{.body = body, .holdAfter = 64 * 1024});
    }
    Task t = f.start("/x", "x.zip");
    ASSERT_EQ(t.Path, (f.dir() / "x.zip").string());
    if (c.afterFailedAttempt) {
      f.waitFor(t.ID, [](const Task& k) { return !k.Error.empty(); });
    } else {
      f.waitFor(t.ID, [](const Task& k) { return k.Downloaded > 0; });
#ifndef _WIN32
      // Only the owner may read a file that is still being written.
      EXPECT_EQ(fs::status(f.dir() / "x.zip.part").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
#endif
    }
    c.plant(f.dir(), victim);
    f.server.release();
    Task done = f.waitEnd(t.ID);
    EXPECT_EQ(done.Status, "done") << done.Error;
    EXPECT_EQ(done.Path, (f.dir() / "x (1).zip").string());
    EXPECT_EQ(readFile(done.Path), body);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(listDir(f.dir()), c.listing);
#ifndef _WIN32
    // A finished file gets the usual mode of a new file.
    auto want = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::status(done.Path).permissions() & want, want);
    EXPECT_EQ(fs::status(done.Path).permissions() & fs::perms::others_write, fs::perms::none);
#endif
    // The page heard about the new name.
    auto seen = f.rec.of(t.ID);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().task.Path, done.Path);
  }
}

TEST(Downloader, StartErrors) {
  Fixture f;
  auto r = f.d->Start("o/r", "", "a.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "下载地址为空");

  touch(f.tmp.path() / "blocker");
  config::Config blocked = *f.settings->Current();
  blocked.DownloadDir = (f.tmp.path() / "blocker" / "sub").string();
  testsupport::replaceSettings(*f.settings, blocked);
  r = f.d->Start("o/r", f.server.url("/x"), "a.zip");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("创建下载目录失败: ")) << r.error().text;
  ASSERT_TRUE(r.error().cause);
  EXPECT_TRUE(f.d->List().empty());
}

// Folder and connection settings are read afresh: a saved change applies to what starts
// afterwards, and the client follows the connection settings.
TEST(Downloader, SettingsChangesApplyToWhatStartsAfterwards) {
  Fixture f;
  f.server.serve("/f", Reply{.body = "data"});
  fs::path other = f.tmp.path() / "other" / "deeper";
  config::Config c = *f.settings->Current();
  c.DownloadDir = other.string();
  c.ProxyMode = config::ProxyCustom;
  c.ProxyURL = "http://127.0.0.1:1";  // nothing listens there
  testsupport::replaceSettings(*f.settings, c);
  EXPECT_EQ(f.d->Dir(), other.string());
  Task t = f.waitEnd(f.start("/f", "a.bin").ID);
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Attempt, 3);
  EXPECT_EQ(t.FailKind, download::FailNetwork) << t.Error;
  EXPECT_TRUE(fs::is_directory(other));
#ifndef _WIN32  // no mode bits on Windows
  EXPECT_EQ(fs::status(other).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
#endif

  c.ProxyMode = config::ProxyNone;
  testsupport::replaceSettings(*f.settings, c);
  t = f.waitEnd(f.start("/f", "a.bin").ID);
  EXPECT_EQ(t.Status, "done") << t.Error;
  EXPECT_EQ(t.FailKind, "");
  EXPECT_EQ(readFile(other / "a.bin"), "data");
}

TEST(Downloader, TokenGoesOnlyToTheAPIAndNotAcrossHosts) {
  Fixture f(5ms, "tok123");
  f.server.serve("/api/assets/1", Reply{.body = "api"});
  f.server.serve("/apiother", Reply{.body = "near miss"});
  f.server.serve("/plain", Reply{.body = "plain"});
  f.server.serve("/target", Reply{.body = "moved"});
  // The same server under another host name.
  f.server.serve("/api/assets/2", Reply{.location = "http://localhost:" + std::to_string(f.server.port()) + "/target"});

  struct Case {
    const char* name;
    std::string path;
    std::string hitPath;
    std::string wantAuth;
    std::string wantBody;
  } cases[] = {
      {"API address", "/api/assets/1", "/api/assets/1", "Bearer tok123", "api"},
      {"prefix without slash", "/apiother", "/apiother", "", "near miss"},
      {"other address", "/plain", "/plain", "", "plain"},
      {"redirect to another host", "/api/assets/2", "/target", "", "moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = f.waitEnd(f.start(c.path, "t.bin").ID);
    ASSERT_EQ(t.Status, "done") << t.Error;
    EXPECT_EQ(readFile(t.Path), c.wantBody);
    auto hits = f.server.hits(c.hitPath);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.back().authorization, c.wantAuth);
  }
  EXPECT_EQ(f.server.hits("/api/assets/2").back().authorization, "Bearer tok123");
}

TEST(Downloader, TaskJSONKeysInOrder) {
  Task t;
  t.ID = "t1-1";
  t.Repo = "o/r";
  t.Name = "a.zip";
  t.Path = "/d/a.zip";
  t.URL = "https://github.com/o/r/a.zip";
  t.Total = 5000000000;
  t.Downloaded = 7;
  t.Kept = 3;
  t.Status = "downloading";
  t.Validator = "\"v\"";  // kept for the tasks file, not shown
  t.Attempt = 2;
  t.CreatedAt = "2024-01-02T03:04:05Z";
  nlohmann::ordered_json j = t;
  EXPECT_EQ(j.dump(),
            R"({"id":"t1-1","repo":"o/r","name":"a.zip","path":"/d/a.zip","url":"https://github.com/o/r/a.zip",)"
            R"("total":5000000000,"downloaded":7,"kept":3,"speed":0,"status":"downloading","error":"","failKind":"",)"
            R"("failStatus":0,"attempt":2,)"
            R"("mirror":false,"createdAt":"2024-01-02T03:04:05Z","finishedAt":"","sha256":"","verified":false})");
  EXPECT_EQ(nlohmann::json(t).get<Task>().Total, 5000000000);
}

// The bytes written are hashed on the way; a published digest they do not match fails the
// task at once and leaves nothing behind.
TEST(Downloader, ChecksPublishedDigests) {
  const std::string body = bodyOf(300 * 1024 + 17);
  std::string other = body;
  other[other.size() / 2] ^= 1;  // same length, one bit apart
  auto hexOf = [](const std::string& s) { return base::digestHex(base::sha256(s)); };
  const std::string good = hexOf(body);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string digest;
    const char* status;
    bool verified;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"matching", {Reply{.body = body}}, "sha256:" + good, "done", true, 1},
      {"upper-case hex matches", {Reply{.body = body}}, "sha256:" + upper, "done", true, 1},
      {"matching without a declared length", {Reply{.body = body, .chunked = true}}, "sha256:" + good, "done", true, 1},
      {"not published", {Reply{.body = body}}, "", "done", false, 1},
      {"malformed counts as absent", {Reply{.body = body}}, "sha256:" + good.substr(2), "done", false, 1},
      {"another algorithm counts as absent", {Reply{.body = body}}, "sha512:" + good, "done", false, 1},
      // A mismatch is final: the publisher's digest or the file is wrong, and fetching it again
      // would only cost the whole file once more.
      {"wrong", {Reply{.body = other}, Reply{.body = body}}, "sha256:" + good, "failed", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.script("/f.bin", c.replies);
    auto started = f.d->Start("o/r", f.server.url("/f.bin"), "f.bin", c.digest);
    ASSERT_TRUE(started.has_value());
    Task t = f.waitEnd(started->ID);
    EXPECT_EQ(t.Status, c.status) << t.Error;
    EXPECT_EQ(t.Verified, c.verified);
    EXPECT_EQ(t.Attempt, c.attempts);
    if (std::string(c.status) == "done") {
      EXPECT_EQ(t.Sha256, good);
      EXPECT_EQ(readFile(t.Path), body);
      EXPECT_EQ(listDir(f.dir()), std::vector<std::string>{"f.bin"});
    } else {
      EXPECT_EQ(t.Error, download::DigestMismatch);
      EXPECT_EQ(t.FailKind, download::FailDigest);
      EXPECT_EQ(t.Sha256, "");
      EXPECT_TRUE(listDir(f.dir()).empty()) << "neither the file nor its partial file stays";
      EXPECT_EQ(f.rec.logLines(), std::vector<std::string>{std::string("下载失败（第 1 次）: ") + download::DigestMismatch});
      EXPECT_EQ(f.server.hits("/f.bin").size(), 1u);
    }
    nlohmann::json j = t;
    EXPECT_EQ(j["sha256"], t.Sha256);
    EXPECT_EQ(j["verified"], t.Verified);
  }
}

namespace {

std::string hexOf(const std::string& s) { return base::digestHex(base::sha256(s)); }

// Fetches /f.bin, served by replies, checked against the digest of want: done, verified, and
// the only file in the folder, holding want.
Task fetchVerified(Fixture& f, const std::vector<Reply>& replies, const std::string& want) {
  f.server.script("/f.bin", replies);
  auto started = f.d->Start("o/r", f.server.url("/f.bin"), "f.bin", "sha256:" + hexOf(want));
  EXPECT_TRUE(started);
  if (!started) return {};
  Task t = f.waitEnd(started->ID, 30s);
  EXPECT_EQ(t.Status, "done") << t.Error;
  EXPECT_TRUE(t.Verified);
  EXPECT_TRUE(readFile(t.Path) == want) << "the bytes of the served file";
  EXPECT_EQ(listDir(f.dir()), std::vector<std::string>{"f.bin"});
  return t;
}

// The emitted copies of a task, in order.
std::vector<Task> seenOf(const Fixture& f, const std::string& id) {
  std::vector<Task> out;
  for (auto& s : f.rec.of(id)) out.push_back(s.task);
  return out;
}

}  // namespace

// A server that sends the headers and some bytes and then nothing: the attempt ends after the
// idle time and the next one picks up where it stopped.
TEST(Downloader, StalledTransferIsRetried) {
  Fixture f(5ms, "", [](Options& o) { o.idleTimeout = 300ms; });
  const std::string body = bodyOf(300 * 1024);
  f.server.script("/stall.bin", {Reply{.body = body, .holdAfter = 70 * 1024, .ranges = true, .etag = "\"e1\""},
                                 Reply{.body = body, .ranges = true, .etag = "\"e1\""}});
  auto t0 = std::chrono::steady_clock::now();
  auto started = f.d->Start("o/r", f.server.url("/stall.bin"), "stall.bin", "sha256:" + hexOf(body));
  ASSERT_TRUE(started);
  Task t = f.waitEnd(started->ID);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(t.Status, "done") << t.Error;
  EXPECT_TRUE(t.Verified);
  EXPECT_EQ(t.Attempt, 2);
  EXPECT_EQ(readFile(t.Path), body);
  auto hits = f.server.hits("/stall.bin");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].range, "bytes=71680-") << "every byte received before the stall is kept";
  auto logs = f.rec.logLines();
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs[0].find(net::ErrIdle.text), std::string::npos) << logs[0];
}

// A body that runs far past the size the release lists is not that file: stopped, not retried,
// nothing left behind. A small difference is tolerated.
TEST(Downloader, BodyFarPastTheListedSizeStops) {
  const std::string body = bodyOf(200 * 1024);
  struct Case {
    const char* name;
    Reply reply;
    std::int64_t listed;
    const char* status;
  } cases[] = {
      {"declared length too large", Reply{.generated = 64 << 20}, 100 * 1024, "failed"},
      {"undeclared length runs on", Reply{.chunked = true, .generated = 64 << 20}, 100 * 1024, "failed"},
      {"a little larger than listed", Reply{.body = body}, 200 * 1024 - 100, "done"},
      {"smaller than listed", Reply{.body = body}, 300 * 1024, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.serve("/big.bin", c.reply);
    auto started = f.d->Start("o/r", f.server.url("/big.bin"), "big.bin", "", c.listed);
    ASSERT_TRUE(started);
    Task t = f.waitEnd(started->ID, 20s);
    EXPECT_EQ(t.Status, c.status) << t.Error;
    if (std::string(c.status) == "failed") {
      EXPECT_EQ(t.Error, download::TooLarge);
      EXPECT_EQ(t.Attempt, 1);
      EXPECT_TRUE(listDir(f.dir()).empty());
      EXPECT_LT(f.server.sent("/big.bin"), 32u << 20) << "stopped early, not at the end";
    } else {
      EXPECT_EQ(readFile(t.Path), body);
    }
  }
}

// Resuming asks for the rest with the validator the server gave; whenever the server cannot
// give the rest of the same file the download starts over, and the whole file is verified.
TEST(Downloader, ResumesWhereATransferBroke) {
  const std::string v1 = bodyOf(1 << 20);
  std::string v2 = v1;
  v2[100] ^= 1;
  v2[v2.size() - 1] ^= 1;
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  constexpr size_t cut = 200 * 1024;
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string want;
    std::string secondRange;
    std::string secondIfRange;
    std::uint64_t maxSent;
  };
  const std::vector<Case> cases = {
      {"ETag: every cut continues",
       {Reply{.body = v1, .cutAfter = cut, .ranges = true, .etag = "\"v1\""}},
       v1, "bytes=204800-", "\"v1\"", v1.size()},
      {"Last-Modified: every cut continues",
       {Reply{.body = v1, .cutAfter = cut, .ranges = true, .lastModified = date}},
       v1, "bytes=204800-", date, v1.size()},
      {"weak ETag and no date: starts over",
       {Reply{.body = v1, .cutAfter = cut, .ranges = true, .etag = "W/\"v1\""}, Reply{.body = v1}},
       v1, "", "", cut + v1.size()},
      {"server ignores ranges: starts over",
       {Reply{.body = v1, .cutAfter = cut, .etag = "\"v1\""}, Reply{.body = v1, .etag = "\"v1\""}},
       v1, "bytes=204800-", "\"v1\"", cut + v1.size()},
      {"file changed between attempts: starts over with the new one",
       {Reply{.body = v1, .cutAfter = cut, .ranges = true, .etag = "\"v1\""},
        Reply{.body = v2, .ranges = true, .etag = "\"v2\""}},
       v2, "bytes=204800-", "\"v1\"", cut + v2.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Task t = fetchVerified(f, c.replies, c.want);
    auto hits = f.server.hits("/f.bin");
    ASSERT_GE(hits.size(), 2u);
    EXPECT_EQ(hits[0].range, "");
    EXPECT_EQ(hits[1].range, c.secondRange);
    EXPECT_EQ(hits[1].ifRange, c.secondIfRange);
    EXPECT_LE(f.server.sent("/f.bin"), c.maxSent);
    if (c.maxSent == c.want.size()) {
      EXPECT_EQ(t.Attempt, 6) << "five cuts of 200 KiB, each one progress";
      bool keptShown = false;
      for (const Task& s : seenOf(f, t.ID)) keptShown = keptShown || s.Kept == static_cast<std::int64_t>(cut);
      EXPECT_TRUE(keptShown);
    }
  }
}

TEST(Downloader, PauseKeepsThePartAndResumeContinues) {
  Fixture f;
  const std::string body = bodyOf(1 << 20);
  const Reply held{.body = body, .holdAfter = 256 * 1024, .ranges = true, .etag = "\"p\""};
  const Reply whole{.body = body, .ranges = true, .etag = "\"p\""};
  f.server.script("/p.bin", {held, whole});
  f.server.script("/c.bin", {held});
  f.server.script("/r.bin", {held});

  Task p = f.start("/p.bin", "p.bin");
  f.waitFor(p.ID, [](const Task& t) { return t.Downloaded >= 256 * 1024; });
  EXPECT_TRUE(f.d->Pause(p.ID));
  Task paused = f.waitFor(p.ID, [](const Task& t) { return t.Status == "paused"; });
  EXPECT_EQ(paused.Status, "paused");
  EXPECT_EQ(paused.Downloaded, 256 * 1024);
  EXPECT_EQ(paused.FinishedAt, "");
  EXPECT_EQ(fs::file_size(p.Path + ".part"), 256u * 1024);
  EXPECT_EQ(f.d->Active(), 0) << "a paused task waits for the user";
  EXPECT_FALSE(f.d->Pause(p.ID)) << "only a running task pauses";
  EXPECT_FALSE(f.d->Remove("t1-99"));

  EXPECT_TRUE(f.d->Resume(p.ID));
  EXPECT_FALSE(f.d->Resume(p.ID)) << "already running";
  Task done = f.waitEnd(p.ID);
  EXPECT_EQ(done.Status, "done") << done.Error;
  EXPECT_EQ(readFile(done.Path), body);
  auto hits = f.server.hits("/p.bin");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].range, "bytes=262144-");
  EXPECT_EQ(f.server.sent("/p.bin"), body.size());
  EXPECT_FALSE(f.d->Resume(p.ID)) << "a finished download is not run again";

  // A paused task can be cancelled or removed; either way its partial file goes.
  for (std::string path : {"/c.bin", "/r.bin"}) {
    SCOPED_TRACE(path);
    Task t = f.start(path, path.substr(1));
    f.waitFor(t.ID, [](const Task& x) { return x.Downloaded >= 256 * 1024; });
    ASSERT_TRUE(f.d->Pause(t.ID));
    f.waitFor(t.ID, [](const Task& x) { return x.Status == "paused"; });
    ASSERT_TRUE(fs::exists(t.Path + ".part"));
    EXPECT_FALSE(f.d->Remove(p.ID + "x"));
    if (path == "/c.bin") {
      EXPECT_TRUE(f.d->Cancel(t.ID));
      EXPECT_EQ(f.find(t.ID)->Status, "canceled");
    } else {
      EXPECT_TRUE(f.d->Remove(t.ID));
      EXPECT_FALSE(f.find(t.ID));
    }
    EXPECT_FALSE(fs::exists(t.Path + ".part"));
  }
  EXPECT_EQ(listDir(f.dir()), std::vector<std::string>{"p.bin"});

  // A cancelled task runs again from the start as a retry; clearing drops finished tasks only.
  Task c;
  for (const Task& t : f.d->List()) {
    if (t.Name == "c.bin") c = t;
  }
  ASSERT_EQ(c.Status, "canceled");
  f.server.script("/c.bin", {whole});
  ASSERT_TRUE(f.d->Resume(c.ID));
  EXPECT_EQ(f.waitEnd(c.ID).Status, "done");
  EXPECT_EQ(f.d->ClearFinished(), 2);
  EXPECT_TRUE(f.d->List().empty());
  EXPECT_EQ(listDir(f.dir()), (std::vector<std::string>{"c.bin", "p.bin"})) << "clearing the list keeps the files";
}

// The task list outlives the program: what was running comes back paused with the bytes its
// partial file holds, and continues from there; leftovers of finished tasks are cleaned, files
// that are not ours are not touched.
TEST(Downloader, TaskListOutlivesTheProgram) {
  TempDir state;
  const fs::path tasksFile = state.path() / "downloads.json";
  auto withFile = [&](Options& o) { o.tasksFile = tasksFile; };
  Fixture f(5ms, "", withFile);
  const std::string body = bodyOf(4 << 20);
  f.server.script("/big.bin", {Reply{.body = body, .holdAfter = 2 << 20, .ranges = true, .etag = "\"b\""},
                               Reply{.body = body, .ranges = true, .etag = "\"b\""}});
  f.server.serve("/small.bin", Reply{.body = "small"});
  Task small = f.waitEnd(f.start("/small.bin", "small.bin").ID);
  ASSERT_EQ(small.Status, "done");
  Task big = f.start("/big.bin", "big.bin");
  f.waitFor(big.ID, [](const Task& t) { return t.Downloaded >= (2 << 20); });
  // What a crash leaves: the list as saved while the download ran, and its partial file.
  std::string saved = readFile(tasksFile);
  ASSERT_NE(saved.find("\"downloading\""), std::string::npos);
  f.d.reset();
  std::ofstream(tasksFile, std::ios::binary | std::ios::trunc) << saved;
  touch(f.dir() / "small.bin.part", "stale");
  touch(f.dir() / "other.zip.part", "not ours");
  const std::uint64_t sentBefore = f.server.sent("/big.bin");

  Fixture g(5ms, "", withFile);
  ASSERT_EQ(g.d->List().size(), 2u);
  Task kept = *g.find(big.ID);
  EXPECT_EQ(kept.Status, "paused");
  EXPECT_EQ(kept.Downloaded, 2 << 20);
  EXPECT_EQ(kept.Speed, 0);
  EXPECT_EQ(g.find(small.ID)->Status, "done");
  EXPECT_EQ(g.d->Active(), 0);
  EXPECT_FALSE(fs::exists(f.dir() / "small.bin.part")) << "a finished task's leftover is removed";
  EXPECT_TRUE(fs::exists(f.dir() / "other.zip.part")) << "a file that is not ours stays";

  // New tasks never reuse a kept id; the paused one continues on the first server.
  g.server.serve("/n.bin", Reply{.body = "n"});
  auto n = g.d->Start("o/r", g.server.url("/n.bin"), "n.bin");
  ASSERT_TRUE(n);
  EXPECT_NE(n->ID, big.ID);
  EXPECT_NE(n->ID, small.ID);
  ASSERT_TRUE(g.d->Resume(big.ID));
  Task done = g.waitEnd(big.ID, 20s);
  EXPECT_EQ(done.Status, "done") << done.Error;
  EXPECT_EQ(readFile(done.Path), body);
  EXPECT_LE(f.server.sent("/big.bin"), body.size() + (1u << 20)) << "at most 1 MiB fetched again";
  EXPECT_GE(sentBefore, 2u << 20);
  g.waitEnd(n->ID);

  EXPECT_EQ(g.d->ClearFinished(), 3);
  g.d.reset();
  Fixture h(5ms, "", withFile);
  EXPECT_TRUE(h.d->List().empty()) << "the cleared list is what was kept";
}

// A mirror serves release files with a published digest only; it never sees the token; a
// transfer from it that broke after new bytes continues there, and whatever else it does wrong
// ends in GitHub's own file, verified.
TEST(Downloader, MirrorFallsBackToGitHubAndNeverGetsTheToken) {
  const std::string body = bodyOf(300 * 1024);
  std::string bad = body;
  bad[1000] ^= 1;
  const std::string digest = "sha256:" + hexOf(body);
  const std::string path = "/api/o/r/releases/download/v1/f.bin";
  struct Case {
    const char* name;
    std::vector<Reply> mirror;
    std::string digest;
    std::string file;
    int mirrorHits;
    int githubHits;
    bool wantMirrorFlag;
  };
  const std::vector<Case> cases = {
      {"mirror serves the file", {Reply{.body = body}}, digest, path, 1, 0, true},
      {"mirror serves wrong bytes", {Reply{.body = bad}}, digest, path, 1, 1, false},
      {"mirror breaks off and resumes", {Reply{.body = body, .cutAfter = 100 * 1024, .ranges = true, .etag = "\"m\""}},
       digest, path, 3, 0, true},
      {"mirror breaks off and cannot resume", {Reply{.body = body, .cutAfter = 1000}}, digest, path, 2, 1, false},
      {"mirror answers 404", {Reply{.status = 404}}, digest, path, 1, 1, false},
      {"no digest: no mirror", {Reply{.body = body}}, "", path, 0, 1, false},
      {"not a release file: no mirror", {Reply{.body = body}}, digest, "/api/o/r/zipball/v1", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileServer mirror;
    Fixture f(5ms, "secret", [&](Options& o) { o.releaseBase = "http://127.0.0.1:"; });
    const std::string original = f.server.url(c.file);
    f.server.serve(c.file, Reply{.body = body});
    mirror.script("/m/" + original, c.mirror);
    config::Config cfg = config::Config::Defaults();
    cfg.ProxyMode = config::ProxyNone;
    cfg.DownloadDir = f.dir().string();
    cfg.Token = "secret";
    cfg.DownloadMirror = mirror.url("/m/{url}");
    testsupport::replaceSettings(*f.settings, cfg);
    auto started = f.d->Start("o/r", original, "f.bin", c.digest);
    ASSERT_TRUE(started);
    Task t = f.waitEnd(started->ID);
    EXPECT_EQ(t.Status, "done") << t.Error;
    EXPECT_EQ(t.Verified, !c.digest.empty());
    EXPECT_EQ(readFile(t.Path), body);
    EXPECT_EQ(t.Mirror, c.wantMirrorFlag);
    auto mirrored = mirror.hits("/m/" + original);
    EXPECT_EQ(mirrored.size(), static_cast<size_t>(c.mirrorHits));
    for (const auto& h : mirrored) EXPECT_EQ(h.authorization, "") << "the token never reaches a mirror";
    auto direct = f.server.hits(c.file);
    ASSERT_EQ(direct.size(), static_cast<size_t>(c.githubHits));
    for (const auto& h : direct) {
      EXPECT_EQ(h.authorization, "Bearer secret") << "GitHub's API address still gets it";
      EXPECT_EQ(h.range, "") << "nothing of the mirror's bytes is kept";
    }
    EXPECT_EQ(listDir(f.dir()), std::vector<std::string>{"f.bin"});
  }
}

namespace {

void setConnections(Fixture& f, std::int64_t n) {
  config::Config c = *f.settings->Current();
  c.DownloadConnections = n;
  testsupport::replaceSettings(*f.settings, c);
}

// The Range headers of the requests for path that asked for a bounded range ("bytes=a-b").
std::set<std::string> boundedRanges(const FileServer& s, const std::string& path) {
  std::set<std::string> out;
  for (const auto& h : s.hits(path)) {
    if (!h.range.empty() && !h.range.ends_with("-")) out.insert(h.range);
  }
  return out;
}

}  // namespace

// A large file from a server that takes ranges comes in several ranges at once, each written
// in place; a range that breaks continues alone; the whole file is verified. Whatever makes
// ranges unsafe or useless fetches the file in one transfer.
TEST(Downloader, LargeFilesComeInRanges) {
  constexpr size_t MiB = 1 << 20;
  const std::string v1 = bodyOf(12 * MiB);
  std::string v2 = v1;
  v2[5 * MiB] ^= 1;
  const Reply cutEveryMiB{.body = v1, .cutAfter = MiB, .ranges = true, .etag = "\"v1\""};
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::int64_t connections;
    std::string want;
    std::set<std::string> someRanges;  // bounded ranges that must have been asked for
    std::uint64_t maxSent;
  };
  const std::vector<Case> cases = {
      {"four ranges, each broken every MiB and continued alone",
       {cutEveryMiB},
       4,
       v1,
       {"bytes=0-3145727", "bytes=3145728-6291455", "bytes=6291456-9437183", "bytes=9437184-12582911",
        "bytes=1048576-3145727", "bytes=2097152-3145727", "bytes=10485760-12582911"},
       v1.size() + MiB},
      {"one connection: one transfer resumed", {cutEveryMiB}, 1, v1, {}, v1.size()},
      {"server without ranges: one transfer", {Reply{.body = v1, .etag = "\"v1\""}}, 4, v1, {}, v1.size()},
      {"no validator: one transfer", {Reply{.body = v1, .ranges = true}}, 4, v1, {}, v1.size()},
      {"file changed after the split: starts over and verifies the new one",
       {Reply{.body = v1, .ranges = true, .etag = "\"v1\""}, Reply{.body = v2, .ranges = true, .etag = "\"v2\""}},
       4,
       v2,
       {"bytes=0-3145727", "bytes=9437184-12582911"},
       3 * v1.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    setConnections(f, c.connections);
    Task t = fetchVerified(f, c.replies, c.want);
    EXPECT_LE(f.server.sent("/f.bin"), c.maxSent);
    std::set<std::string> asked = boundedRanges(f.server, "/f.bin");
    if (c.someRanges.empty()) {
      EXPECT_TRUE(asked.empty()) << *asked.begin();
    }
    for (const auto& r : c.someRanges) EXPECT_TRUE(asked.contains(r)) << r;
    // Progress is the whole file's, never past it, and reaches its end before the task does.
    bool whole = false;
    for (const Task& s : seenOf(f, t.ID)) {
      if (s.Status != "downloading") continue;
      EXPECT_LE(s.Downloaded, static_cast<std::int64_t>(c.want.size()));
      whole = whole || s.Downloaded == static_cast<std::int64_t>(c.want.size());
    }
    EXPECT_TRUE(whole);
  }
}

// Every range of a paused or interrupted download keeps what it wrote: after a pause or a crash
// each one continues where it stopped, and at most a little is fetched twice. A partial file
// whose record of the ranges is damaged starts over rather than trust it.
TEST(Downloader, RangesKeepWhatTheyWroteAcrossPausesAndCrashes) {
  constexpr size_t MiB = 1 << 20, held = 256 * 1024;
  const std::string body = bodyOf(12 * MiB);
  enum Stop { Pause, Crash, CrashRecordCut };
  struct Case {
    const char* name;
    Stop stop;
    std::int64_t kept;
  } cases[] = {
      {"paused", Pause, 4 * held},
      {"crashed", Crash, 4 * held},
      {"crashed, record cut short", CrashRecordCut, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    const fs::path tasksFile = state.path() / "downloads.json";
    auto withFile = [&](Options& o) { o.tasksFile = tasksFile; };
    auto f = std::make_unique<Fixture>(5ms, "", withFile);
    FileServer& server = f->server;
    server.serve("/r.bin", Reply{.body = body, .holdAfter = held, .ranges = true, .etag = "\"r\""});
    Task t = f->start("/r.bin", "r.bin");
    // The first request and four ranges in flight together, each holding after 256 KiB.
    ASSERT_TRUE(server.waitHits("/r.bin", 5, 10s));
    ASSERT_EQ(f->waitFor(t.ID, [&](const Task& x) { return x.Downloaded == 4 * held; }).Downloaded, 4 * held);
    EXPECT_EQ(boundedRanges(server, "/r.bin").size(), 4u);

    std::unique_ptr<Fixture> g;
    Fixture* now = f.get();
    if (c.stop == Pause) {
      ASSERT_TRUE(f->d->Pause(t.ID));
      Task p = f->waitFor(t.ID, [](const Task& x) { return x.Status == "paused"; });
      EXPECT_EQ(p.Status, "paused");
      EXPECT_EQ(p.Downloaded, c.kept);
    } else {
      std::string saved = readFile(tasksFile);
      ASSERT_NE(saved.find("\"ranges\""), std::string::npos);
      f->d.reset();
      std::ofstream(tasksFile, std::ios::binary | std::ios::trunc) << saved;
      if (c.stop == CrashRecordCut) fs::resize_file(t.Path + ".part", fs::file_size(t.Path + ".part") - 1);
      g = std::make_unique<Fixture>(5ms, "", withFile);
      now = g.get();
      Task p = *now->find(t.ID);
      EXPECT_EQ(p.Status, "paused");
      EXPECT_EQ(p.Downloaded, c.kept);
    }
    const std::uint64_t before = server.sent("/r.bin");
    server.release();
    ASSERT_TRUE(now->d->Resume(t.ID));
    Task done = now->waitEnd(t.ID, 30s);
    EXPECT_EQ(done.Status, "done") << done.Error;
    EXPECT_TRUE(readFile(done.Path) == body);
    EXPECT_EQ(listDir(f->dir()), std::vector<std::string>{"r.bin"});
    if (c.kept > 0) {
      EXPECT_LE(server.sent("/r.bin") - before, body.size() - c.kept + MiB) << "at most 1 MiB fetched again";
      EXPECT_TRUE(boundedRanges(server, "/r.bin").contains("bytes=262144-3145727")) << "the first range went on";
    }
    now->d.reset();
  }
}
