#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace starloom::testsupport {

namespace {

int listenLoopback(int& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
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

LoopbackServer::LoopbackServer(size_t threads, std::string host) : host_(std::move(host)) {
  // The server writes without MSG_NOSIGNAL: a client that goes away mid-reply must cost a
  // failed write, not the test process.
  ::signal(SIGPIPE, SIG_IGN);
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
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        fn_(fd, stopping_);
        ::close(fd);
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
  ::close(listenFd_);
}

std::string RawServer::url(std::string_view path) const { return loopbackURL(port_, path); }

std::string RawServer::readRequestHead(int fd, const std::atomic<bool>& stopping) {
  std::string got;
  char buf[4096];
  while (!stopping && got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void RawServer::writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

SilentListener::SilentListener() { fd_ = listenLoopback(port_, 16); }
SilentListener::~SilentListener() { ::close(fd_); }
std::string SilentListener::url(std::string_view path) const { return loopbackURL(port_, path); }

}  // namespace starloom::testsupport
