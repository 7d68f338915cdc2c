/*
 * Finds a copy that is already running and wakes it instead of letting a second one start.
 * claimFolder tries the folder lock first and searches the ports only when another process holds
 * it. listenOrWake asks each port for a ping before binding it. Both return errAlreadyRunning once
 * they have woken a copy, which lets the caller tell that from a real failure.
 */
#include "app/instance.h"

#ifndef _WIN32
#include <sys/random.h>
#endif

#include <httplib.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/crypto.h"
#include "base/fileio.h"
#include "base/strings.h"
#include "server/http_server.h"

namespace starloom::app {

namespace {
// The two tags hold the same value; what sets the sentinels apart is the address of each tag.
const char alreadyRunningTag = 0;
const char folderBusyTag = 0;

// Splits "127.0.0.1:17653".
bool hostPort(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  try {
    // stoi throws on text without a leading number and on overflow; both end as false.
    port = std::stoi(addr.substr(colon + 1));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::unique_ptr<httplib::Client> directClient(const std::string& addr, std::chrono::milliseconds limit) {
  std::string host;
  int port = 0;
  // Callers must check for null, which stands for an address that did not split.
  if (!hostPort(addr, host, port)) return nullptr;
  auto c = std::make_unique<httplib::Client>(host, port);
  c->set_connection_timeout(limit);
  c->set_read_timeout(limit);
  c->set_write_timeout(limit);
  c->set_keep_alive(false);
  return c;
}

}  // namespace

const base::Error errAlreadyRunning = base::makeSentinel("程序已在运行", &alreadyRunningTag);

base::Result<std::string> randomTokenFrom(const RandomSource& primary, const RandomSource& fallback) {
  unsigned char buf[16];
  // The fallback is asked only when the primary source is missing or fails. The 16 bytes become 32
  // hex digits.
  if (!(primary && primary(buf, sizeof buf)) && !(fallback && fallback(buf, sizeof buf))) {
    return base::fail("系统随机数源不可用");
  }
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

base::Result<std::string> randomToken() {
#ifdef _WIN32
  return randomTokenFrom(base::randomBytes, nullptr);
#else
  // getrandom may return fewer bytes than asked, or -1; only a full count is accepted.
  return randomTokenFrom(base::randomBytes,
                         [](unsigned char* b, size_t n) { return getrandom(b, n, 0) == static_cast<ssize_t>(n); });
#endif
}

bool probeExisting(const std::string& addr, std::chrono::milliseconds limit) {
  auto c = directClient(addr, limit);
  if (!c) return false;
  auto r = c->Get("/api/ping");
  if (!r) return false;
  // With exceptions off, a body that is not JSON gives a discarded value, which is_object then
  // rejects. Another program answering on this port is thus not taken for ours.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("app");
  return it != j.end() && it->is_string() && it->get<std::string>() == "Starloom";
}

void wakeExisting(const std::string& addr, std::chrono::milliseconds limit) {
  if (auto c = directClient(addr, limit)) c->Post("/api/wake", "", "application/json");
}

namespace {
// Wakes the first instance found in the range.
bool wakeFound(PortRange range) {
  // Both ends of the range are included.
  for (int port = range.first; port <= range.last; port++) {
    std::string addr = fmt::format("127.0.0.1:{}", port);
    if (probeExisting(addr)) {
      wakeExisting(addr);
      return true;
    }
  }
  return false;
}
}  // namespace

const base::Error errFolderBusy = base::makeSentinel("配置目录正被另一个 Starloom 进程使用，但它没有应答", &folderBusyTag);

base::Result<void> claimFolder(const std::filesystem::path& dir, PortRange range, std::chrono::milliseconds limit) {
  auto held = base::lockForLife(dir / LockFileName);
  if (held) return {};
  // Only a lock held elsewhere is worth waiting for; any other error is returned at once.
  if (!base::is(held.error(), base::ErrLocked)) return base::fail(held.error());
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (wakeFound(range)) return base::fail(errAlreadyRunning);
    // The holder may have ended meanwhile; then the folder is ours after all.
    if (base::lockForLife(dir / LockFileName)) return {};
    // The deadline is checked after a search and a second try for the lock, so even a limit of
    // zero gets one full round.
    if (std::chrono::steady_clock::now() >= until) {
      base::Error e{fmt::format("{}: {}", errFolderBusy.text, dir.string())};
      // The text now carries the folder, so the sentinel is kept as the cause to leave the error
      // recognisable.
      e.cause = std::make_shared<const base::Error>(errFolderBusy);
      return base::fail(std::move(e));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

base::Result<server::socket_t> listenOrWake(PortRange range) {
  for (int port = range.first; port <= range.last; port++) {
    std::string addr = fmt::format("127.0.0.1:{}", port);
    // Probing comes before binding: a port held by a running copy must wake that copy, not merely
    // be skipped for the next one.
    if (probeExisting(addr)) {
      wakeExisting(addr);
      return base::fail(errAlreadyRunning);
    }
    if (auto fd = server::listenLoopback(port)) return fd;
  }
  // With every port in the range taken, port 0 lets the system pick a free one.
  return server::listenLoopback(0);
}

std::string baseAddress(const std::string& socketAddr) { return "http://" + socketAddr; }

// A token from randomToken is all hex digits, so it needs no escaping in the query.
std::string pageAddress(const std::string& base, const std::string& token) { return base + "/?t=" + token; }

}  // namespace starloom::app
