// The state file under faults: a process killed outright in the middle of a save, and a disk
// that runs full. Either way state.json stays whole and nothing the store holds is lost.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace starloom::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// n repositories whose descriptions all carry the generation number.
std::vector<RepoMeta> generation(int n, int gen, size_t descLen = 40) {
  std::vector<RepoMeta> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    RepoMeta m;
    m.FullName = "owner" + std::to_string(i % 97) + "/repo-" + std::to_string(i);
    m.Description = "gen-" + std::to_string(gen) + " " + std::string(descLen, 'd');
    m.HTMLURL = "https://github.com/" + m.FullName;
    m.Stars = i;
    out.push_back(std::move(m));
  }
  return out;
}

// The generation every record of the file carries; -1 when the records disagree or the file
// does not parse as a whole state document.
int fileGeneration(const std::string& text, size_t wantRepos) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_object() || !(*j)["repos"].is_array() || (*j)["repos"].size() != wantRepos) return -1;
  int gen = -2;
  for (const auto& r : (*j)["repos"]) {
    std::string d = r.value("description", "");
    int g = std::atoi(d.c_str() + 4);
    if (gen == -2) gen = g;
    if (g != gen || !d.starts_with("gen-")) return -1;
  }
  return gen;
}

TEST(StoreFaults, KilledDuringSaveLeavesWholeFile) {
  testing::TempDir tmp;
  const fs::path path = tmp.path() / "Starloom" / "state.json";
  const fs::path tmpFile = fs::path(path).concat(".tmp");
  constexpr int repos = 1000;
  std::mt19937 rng(7);
  int lastGen = -1;
  int midSave = 0;
  int rounds = 0;
  // Each round: a child process saves generation after generation as fast as it can, telling
  // the parent when each save starts ('s') and ends ('e'). The parent times one whole save,
  // then kills the child with SIGKILL at a random moment within a later one, so the kills
  // land inside saves however slow the machine is.
  for (; rounds < 30 && midSave < 3; ++rounds) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeFds[0]);
      auto st = Store::Open(path, base::LogFn{});
      if (!st) ::_exit(3);
      for (int gen = lastGen + 1;; ++gen) {
        (*st)->SyncStarred(generation(repos, gen));
        (void)!::write(pipeFds[1], "s", 1);
        if (!(*st)->Flush()) ::_exit(4);
        (void)!::write(pipeFds[1], "e", 1);
      }
    }
    ::close(pipeFds[1]);
    auto next = [&] {
      char c = 0;
      EXPECT_EQ(::read(pipeFds[0], &c, 1), 1);
      return c;
    };
    while (next() != 's') {
    }
    auto began = std::chrono::steady_clock::now();
    while (next() != 'e') {
    }
    auto saveTime = std::chrono::steady_clock::now() - began;
    while (next() != 's') {
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(saveTime).count();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, us)(rng)));
    ::kill(pid, SIGKILL);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;

    if (fs::exists(tmpFile)) midSave++;
    if (!fs::exists(path)) {
      ASSERT_EQ(lastGen, -1) << "a saved file disappeared";
      continue;
    }
    // Old or new, but whole: every record of one generation, never older than the last seen.
    int gen = fileGeneration(slurp(path), repos);
    ASSERT_GE(gen, 0) << "state.json is not a whole document after SIGKILL in round " << rounds;
    ASSERT_GE(gen, lastGen);
    lastGen = gen;
    // The program starts again from it: a leftover .tmp does not matter.
    auto st = Store::Open(path, base::LogFn{});
    ASSERT_TRUE(st);
    ASSERT_EQ((*st)->size(), static_cast<size_t>(repos));
  }
  std::printf("%d kills, %d of them in the middle of a save, last generation on disk %d\n", rounds, midSave,
              lastGen);
  EXPECT_GE(midSave, 1) << "no kill landed while a save was being written";
}

// A small tmpfs of its own; unmounted (lazily) when the test ends.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at, size_t bytes) : at_(at) {
    fs::create_directories(at);
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Writes zeros into path until the file system refuses; returns the bytes written.
size_t fillUp(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string block(4096, '\0');
  size_t total = 0;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

TEST(StoreFaults, FullDiskKeepsStoreDirtyAndSaveLoopRetries) {
  testing::TempDir tmp;
  const fs::path appdata = tmp.path() / "appdata";
  SmallDisk disk(appdata, 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not permitted here (" << disk.error() << ")";
  const fs::path path = appdata / "Starloom" / "state.json";
  const fs::path tmpFile = fs::path(path).concat(".tmp");

  std::mutex logMu;
  std::vector<std::string> logs;
  auto st = Store::Open(path, base::LogFn([&](std::string_view m) {
    std::lock_guard lock(logMu);
    logs.emplace_back(m);
  }));
  ASSERT_TRUE(st);
  Store& s = **st;
  s.SyncStarred(generation(10, 1));
  ASSERT_TRUE(s.Flush());
  const std::string before = slurp(path);
  ASSERT_EQ(fileGeneration(before, 10), 1);

  // The disk runs full; the next state (about 400 KB) no longer fits.
  ASSERT_GT(fillUp(appdata / "filler"), 0u);
  s.SyncStarred(generation(500, 2, 200));
  const auto wanted = s.Snapshot();
  auto r = s.Flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("写入状态文件失败: ")) << r.error().text;
  EXPECT_NE(r.error().text.find(std::strerror(ENOSPC)), std::string::npos) << r.error().text;
  EXPECT_EQ(slurp(path), before) << "the old file stays whole";
  EXPECT_FALSE(fs::exists(tmpFile)) << "the partial file is removed";
  // Still dirty: a second try fails the same way instead of reporting nothing to do.
  EXPECT_FALSE(s.Flush());

  // The save loop keeps trying and logs each failure.
  std::thread loop([&] { s.SaveLoop(20ms); });
  auto failures = [&] {
    std::lock_guard lock(logMu);
    return std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
      return l.starts_with("保存状态失败: 写入状态文件失败: ");
    });
  };
  for (int i = 0; i < 500 && failures() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(failures(), 3);
  EXPECT_EQ(slurp(path), before);

  // Space returns: the loop's next round saves everything.
  fs::remove(appdata / "filler");
  bool saved = false;
  for (int i = 0; i < 500 && !saved; ++i) {
    std::this_thread::sleep_for(10ms);
    saved = fileGeneration(slurp(path), 500) == 2;
  }
  s.StopSaving();
  loop.join();
  ASSERT_TRUE(saved) << "the save loop did not recover once space returned";
  EXPECT_FALSE(fs::exists(tmpFile));

  auto again = Store::Open(path, base::LogFn{});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Snapshot(), wanted);
}

}  // namespace
}  // namespace starloom::store
