#include "support/test_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace starloom::testsupport {

namespace {

#ifdef _WIN32
// Socket handles fit in an int in practice; the handlers keep the POSIX-style signature.
void closeSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
int pollOne(int fd, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeoutMs);
}
constexpr int noSignal = 0;
#else
void closeSocket(int fd) { ::close(fd); }
int pollOne(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs);
}
constexpr int noSignal = MSG_NOSIGNAL;
#endif

int listenLoopback(int& port, int backlog) {
  auto s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket");
  int fd = static_cast<int>(s);
#ifndef _WIN32
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    closeSocket(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

std::string loopbackURL(int port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace

void WideBacklogServer::widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

LoopbackServer::LoopbackServer(size_t threads, std::string host) : host_(std::move(host)) {
  // The server writes without MSG_NOSIGNAL: a client that goes away mid-reply must cost a
  // failed write, not the test process.
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);
#endif
  svr_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Idle keep-alive connections hold up stop() for this long.
  svr_.set_keep_alive_timeout(1);
  // Replies are written as headers and body; without this the body waits 40 ms for the
  // client's delayed acknowledgement on every reused connection.
  svr_.set_tcp_nodelay(true);
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
  port_ = svr_.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("cannot bind test server");
  svr_.widenBacklog();
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  // stop() before the listener runs would leave it blocked in accept() for good.
  while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
  if (thread_.joinable()) {
    svr_.stop();
    thread_.join();
  }
}

std::string LoopbackServer::url(std::string_view path) const {
  std::string h = host_ == "0.0.0.0" ? "127.0.0.1" : host_;
  return "http://" + h + ":" + std::to_string(port_) + std::string(path);
}

RawServer::RawServer(Handler fn) : fn_(std::move(fn)) {
  listenFd_ = listenLoopback(port_, 64);
  acceptThread_ = std::thread([this] {
    while (!stopping_) {
      if (pollOne(listenFd_, 50) <= 0) continue;
      auto s = ::accept(listenFd_, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      int fd = static_cast<int>(s);
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        fn_(fd, stopping_);
        closeSocket(fd);
      });
    }
  });
}

RawServer::~RawServer() {
  stopping_ = true;
  acceptThread_.join();
  std::vector<std::thread> ws;
  {
    std::lock_guard lock(mu_);
    ws.swap(workers_);
  }
  for (auto& w : ws) w.join();
  closeSocket(listenFd_);
}

std::string RawServer::url(std::string_view path) const { return loopbackURL(port_, path); }

std::string RawServer::readRequestHead(int fd, const std::atomic<bool>& stopping) {
  std::string got;
  char buf[4096];
  while (!stopping && got.find("\r\n\r\n") == std::string::npos) {
    if (pollOne(fd, 50) <= 0) continue;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void RawServer::writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), static_cast<int>(data.size()), noSignal);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

SilentListener::SilentListener() { fd_ = listenLoopback(port_, 16); }
SilentListener::~SilentListener() { closeSocket(fd_); }
std::string SilentListener::url(std::string_view path) const { return loopbackURL(port_, path); }

}  // namespace starloom::testsupport
