#include "base/process.h"

#include <sys/resource.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/spawn_linux.h"
#include "base/strings.h"

extern char** environ;

namespace starloom::base {

namespace {

constexpr size_t outputLimit = 1 << 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::vector<std::string> buildEnv(const EnvEntries& extra) {
  std::set<std::string> replaced;
  for (const auto& [k, v] : extra) replaced.insert(k);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (replaced.contains(std::string(entry.substr(0, entry.find('='))))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

int decodeStatus(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1; }

}  // namespace

int spawnIsolated(pid_t* pid, char* const argv[], char* const envp[], int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = ::posix_spawn(pid, argv[0], &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

Result<ProcessOutput> runCaptured(const std::vector<std::string>& argv, const EnvEntries& extraEnv,
                                  std::chrono::milliseconds limit) {
  if (argv.empty()) return fail("no program given");
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
  Fd readEnd(fds[0]), writeEnd(fds[1]);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = buildEnv(extraEnv);
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  int rc = spawnIsolated(&pid, argp.data(), envp.data(), writeEnd.get());
  if (rc != 0) return fail(fmt::format("{}: {}", argv[0], std::strerror(rc)));
  writeEnd.reset();

  ProcessOutput result;
  auto remainingMs = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
  };
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    result.timedOut = true;
  };

  bool open = true;
  while (open) {
    if (Clock::now() >= deadline) {
      killGroup();
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, remainingMs());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open = false;
      break;
    }
    size_t room = outputLimit - std::min(outputLimit, result.out.size());
    result.out.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  readEnd.reset();

  // Output closed: wait for the exit, still within the limit.
  int ws = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &ws, result.timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      ws = -1;
      break;
    }
    if (w == 0) {
      if (Clock::now() >= deadline) killGroup();
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  result.status = ws == -1 ? -1 : decodeStatus(ws);
  if (result.timedOut) result.status = -1;
  return result;
}

std::optional<std::filesystem::path> findExecutable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : split(path, ':')) {
    if (dir.empty()) continue;  // an empty entry would mean the working folder; never search it
    std::filesystem::path p = std::filesystem::path(dir) / name;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

void lowerThisThreadPriority() {
  // On Linux the nice value belongs to the thread: 0 names the caller.
  setpriority(PRIO_PROCESS, 0, 10);
}

}  // namespace starloom::base

