#include "logx/logx.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/time.h"

namespace starloom::logx {

namespace fs = std::filesystem;

namespace {

std::string stamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{}.{:03}", base::formatLocal(now, "%Y-%m-%d %H:%M:%S"), ms);
}

void rotate(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size < RotateBytes) return;
  fs::path old = path;
  old += ".1";
  fs::remove(old, ec);
  fs::rename(path, old, ec);
}

}  // namespace

base::Result<std::shared_ptr<Logger>> Logger::Open(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::path dir = path.parent_path();
    bool existed = fs::exists(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return base::fail(ec.message());
    if (!existed) fs::permissions(dir, fs::perms::owner_all, ec);
  }
  rotate(path);
#ifdef _WIN32
  // Wide path; not inherited by the programs the app starts.
  int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
#endif
  if (fd < 0) return base::fail(std::string(std::strerror(errno)));
  auto log = std::shared_ptr<Logger>(new Logger());
  log->path_ = path;
  log->fd_ = fd;
  return log;
}

std::shared_ptr<Logger> Logger::Absent() {
  auto log = std::shared_ptr<Logger>(new Logger());
  log->absent_ = true;
  return log;
}

Logger::~Logger() { Close(); }

std::string sanitizeLine(std::string_view msg, const std::vector<std::string>& secrets) {
  std::string text(msg);
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      default: out.append(fmt::format("\\x{:02x}", c));
    }
  }
  return out;
}

void Logger::SetSecrets(std::function<std::vector<std::string>()> source) {
  std::lock_guard lock(secretsMu_);
  secrets_ = std::move(source);
}

void Logger::write(std::string_view level, std::string_view msg) {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(secretsMu_);
    if (secrets_) secrets = secrets_();
  }
  std::string line = fmt::format("{} [{}] {}", stamp(), level, sanitizeLine(msg, secrets));
  std::lock_guard lock(mu_);
  if (ring_.size() >= RingSize) ring_.pop_front();
  ring_.push_back(line);
  if (fd_ >= 0) {
    line += "\r\n";
    // One write per line keeps lines whole when two processes append to the same file.
#ifdef _WIN32
    int n = ::_write(fd_, line.data(), static_cast<unsigned>(line.size()));
#else
    ssize_t n = ::write(fd_, line.data(), line.size());
#endif
    (void)n;
  }
}

std::vector<std::string> Logger::Lines() const {
  std::lock_guard lock(mu_);
  return {ring_.begin(), ring_.end()};
}

void Logger::Close() {
  std::lock_guard lock(mu_);
#ifdef _WIN32
  if (fd_ >= 0) ::_close(fd_);
#else
  if (fd_ >= 0) ::close(fd_);
#endif
  fd_ = -1;
}

base::LogFn Logger::infoFn() {
  if (absent_) return {};
  // The logger outlives every subsystem (it is closed last and never destroyed before exit).
  return base::LogFn([this](std::string_view msg) { write("INFO", msg); });
}

}  // namespace starloom::logx
