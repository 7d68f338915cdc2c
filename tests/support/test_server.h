// Loopback servers for tests: an httplib server on an ephemeral port, and a raw TCP listener
// for replies no HTTP library would send (silence, stalls).
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace starloom::testsupport {

// httplib listens with a backlog of 5: a burst of parallel connections overflows it and the
// ones dropped wait a SYN retransmission (a whole second). Linux takes a second listen() on the
// same socket as a new backlog.
class WideBacklogServer : public httplib::Server {
 public:
  void widenBacklog();
};

// Register handlers on http() before start(); stops in the destructor.
class LoopbackServer {
 public:
  explicit LoopbackServer(size_t threads = 16, std::string host = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return svr_; }
  void start();
  void stop();
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "http://host:port" + path
  std::string url(std::string_view path = "") const;

 private:
  WideBacklogServer svr_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

// Accepts connections on a loopback port and hands each to fn on its own thread; fn gets
// the socket and a flag that turns true when the listener is being shut down.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit RawServer(Handler fn);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const;

  // Reads from fd until a blank line ends the request headers, the peer closes, or stopping.
  static std::string readRequestHead(int fd, const std::atomic<bool>& stopping);
  static void writeAll(int fd, std::string_view data);

 private:
  Handler fn_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
};

// A listening socket that never accepts: connections complete in the kernel's backlog and
// then hear nothing.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  std::string url(std::string_view path = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace starloom::testsupport
