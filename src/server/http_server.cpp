#include "server/http_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <mutex>
#include <system_error>

#include <httplib.h>
#include <fmt/format.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "server/server.h"

namespace starloom::server {

namespace {

#ifdef _WIN32
int socketError() { return WSAGetLastError(); }
void closeSocket(socket_t s) { ::closesocket(s); }
constexpr int streamType = SOCK_STREAM;
// Without it Windows lets another program bind the same port over this one.
constexpr int bindOption = SO_EXCLUSIVEADDRUSE;
#else
int socketError() { return errno; }
void closeSocket(socket_t s) { ::close(s); }
constexpr int streamType = SOCK_STREAM | SOCK_CLOEXEC;
// Lets a restart bind while old connections linger in TIME_WAIT; a live listener still
// keeps the port (no SO_REUSEPORT).
constexpr int bindOption = SO_REUSEADDR;
#endif

std::string errorText(int code) { return std::system_category().message(code); }

#ifdef _WIN32
using pollfd_t = WSAPOLLFD;
int pollSocket(pollfd_t* p, int ms) { return ::WSAPoll(p, 1, ms); }
constexpr int sendFlags = 0;
constexpr int shutWrite = SD_SEND;
#else
using pollfd_t = pollfd;
int pollSocket(pollfd_t* p, int ms) { return ::poll(p, 1, ms); }
constexpr int sendFlags = MSG_NOSIGNAL;
constexpr int shutWrite = SHUT_WR;
#endif

using Clock = std::chrono::steady_clock;

// How long a refused request's remaining bytes are read and dropped after the reply, so that
// the close does not reset the connection before the client has read the reply.
constexpr auto drainLimit = std::chrono::seconds(2);

// Set while serving one request when it was answered without reading its body: the bytes
// still on the wire belong to no request, so the connection ends after the reply. Each
// connection is served start to end on one pool thread.
thread_local bool unreadBody = false;

int msUntil(Clock::time_point t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

// Waits up to d for the socket to become ready for events; false on timeout or error.
bool waitSocket(socket_t s, short events, std::chrono::microseconds d) {
  auto until = Clock::now() + d;
  for (;;) {
    pollfd_t p{};
    p.fd = s;
    p.events = events;
    int n = pollSocket(&p, msUntil(until));
    if (n > 0) return true;
    if (n < 0 && socketError() != EINTR) return false;
    if (Clock::now() >= until) return false;
  }
}

std::chrono::microseconds timeoutOf(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// One accepted connection as httplib's stream, read through a small buffer (the header
// parser reads byte by byte).
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(socket_t s, std::chrono::microseconds readWait, std::chrono::microseconds writeWait)
      : s_(s), readWait_(readWait), writeWait_(writeWait) {}

  bool is_readable() const override { return pos_ < len_ || waitSocket(s_, POLLIN, readWait()); }
  // Also false once the peer has gone, so event streams notice a closed page.
  bool is_writable() const override { return waitSocket(s_, POLLOUT, writeWait_) && peerAlive(); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!waitSocket(s_, POLLIN, readWait())) return -1;
      ssize_t n = recvSome(buf_, sizeof buf_);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitSocket(s_, POLLOUT, writeWait_)) return -1;
    for (;;) {
      auto n = ::send(s_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)), sendFlags);
      if (n < 0 && socketError() == EINTR) continue;
      return static_cast<ssize_t>(n);
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return s_; }
  // Bytes of a pipelined request already read off the socket.
  bool buffered() const { return pos_ < len_; }
  // Reads end at t, however the bytes trickle in, until clearDeadline.
  void setDeadline(Clock::time_point t) { deadline_ = t; }
  void clearDeadline() { deadline_.reset(); }

 private:
  std::chrono::microseconds readWait() const {
    if (!deadline_) return readWait_;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline_ - Clock::now());
    return std::clamp(left, std::chrono::microseconds(0), readWait_);
  }

  ssize_t recvSome(char* p, size_t n) const {
    for (;;) {
      auto got = ::recv(s_, p, static_cast<int>(n), 0);
      if (got < 0 && socketError() == EINTR) continue;
      return static_cast<ssize_t>(got);
    }
  }

  bool peerAlive() const {
    if (pos_ < len_ || !waitSocket(s_, POLLIN, std::chrono::microseconds(0))) return true;
    char c;
    return ::recv(s_, &c, 1, MSG_PEEK) > 0;
  }

  template <class Fn>
  void address(Fn fn, std::string& ip, int& port) const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (fn(s_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&sa);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(&sa);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      port = ntohs(in->sin6_port);
    }
    ip = text;
  }

  socket_t s_;
  std::chrono::microseconds readWait_, writeWait_;
  std::optional<Clock::time_point> deadline_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// Sends the reply's end, then reads and drops what the client is still sending for a short
// while: closing with unread bytes would reset the connection and could destroy the reply
// before the client reads it.
void closeGracefully(socket_t s, bool drain) {
  ::shutdown(s, shutWrite);
  if (drain) {
    auto until = Clock::now() + drainLimit;
    char scratch[65536];
    while (Clock::now() < until && waitSocket(s, POLLIN, std::chrono::milliseconds(msUntil(until)))) {
      auto n = ::recv(s, scratch, static_cast<int>(sizeof scratch), 0);
      if (n <= 0 && !(n < 0 && socketError() == EINTR)) break;
    }
  }
  closeSocket(s);
}

// Connections waiting for a request head, oldest first. Closing one (shutdown: its own thread
// still owns and closes the socket) ends its wait at once. A socket is listed only between
// its thread's add and remove, so it is never closed and reused while listed.
class Waiting {
 public:
  Waiting(size_t perClient, size_t total) : perClient_(perClient), total_(total) {}

  void add(socket_t s, const std::string& peer) {
    std::lock_guard lk(mu_);
    list_.push_back({s, peer});
    size_t same = 0;
    for (const auto& e : list_) same += e.peer == peer;
    if (same > perClient_) {
      evict(std::find_if(list_.begin(), list_.end(), [&](const Entry& e) { return e.peer == peer; }));
    }
    if (list_.size() > total_) evict(list_.begin());
  }

  void remove(socket_t s) {
    std::lock_guard lk(mu_);
    list_.remove_if([s](const Entry& e) { return e.s == s; });
  }

 private:
  struct Entry {
    socket_t s;
    std::string peer;
  };
  void evict(std::list<Entry>::iterator it) {
#ifdef _WIN32
    ::shutdown(it->s, SD_BOTH);
#else
    ::shutdown(it->s, SHUT_RDWR);
#endif
    list_.erase(it);
  }

  const size_t perClient_, total_;
  std::mutex mu_;
  std::list<Entry> list_;  // guarded by mu_
};

// The connection this pool thread serves while it waits for a head; the guards end the wait
// as soon as the head is in.
struct HeadWait {
  ConnStream* strm = nullptr;
  Waiting* waiting = nullptr;
};
thread_local HeadWait headWait;

void headDone() {
  if (!headWait.strm) return;
  headWait.strm->clearDeadline();
  headWait.waiting->remove(headWait.strm->socket());
  headWait = {};
}

// httplib binds its own sockets; this one serves a socket opened elsewhere, and serves each
// connection itself so that a request refused on its head ends the connection gracefully.
class SocketServer : public httplib::Server {
 public:
  explicit SocketServer(const HttpSettings& s)
      : headTimeout_(s.headTimeout), waiting_(s.waitingPerClient, s.waitingTotal) {}

  bool serve(socket_t fd) {
    svr_sock_ = fd;
    return listen_after_bind();
  }
  // Unlike stop(), also works before the serving loop has started.
  void closeListener() {
    socket_t fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
#ifdef _WIN32
      ::shutdown(fd, SD_BOTH);
#else
      ::shutdown(fd, SHUT_RDWR);
#endif
      closeSocket(fd);
    }
  }

 private:
  // The keep-alive loop of one connection (what httplib does, plus the graceful end).
  bool process_and_close_socket(socket_t sock) override {
    ConnStream strm(sock, timeoutOf(read_timeout_sec_, read_timeout_usec_),
                    timeoutOf(write_timeout_sec_, write_timeout_usec_));
    std::string peer;
    int peerPort = 0;
    strm.get_remote_ip_and_port(peer, peerPort);
    bool ret = false;
    bool unread = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      waiting_.add(sock, peer);
      headWait = {&strm, &waiting_};
      if (!nextRequest(strm)) break;
      strm.setDeadline(Clock::now() + headTimeout_);
      bool connectionClosed = false;
      unreadBody = false;
      ret = process_request(strm, left == 1, connectionClosed, nullptr);
      headDone();  // a head refused by the parser never reached the guards
      unread = std::exchange(unreadBody, false);
      if (!ret || connectionClosed || unread) break;
    }
    headDone();
    closeGracefully(sock, unread);
    return ret;
  }

  // Waits for the next request on a kept-alive connection; gives up when the server closes.
  bool nextRequest(const ConnStream& strm) const {
    if (strm.buffered()) return true;
    auto until = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      if (waitSocket(strm.socket(), POLLIN, std::chrono::milliseconds(std::min(50, msUntil(until))))) return true;
      if (Clock::now() >= until) return false;
    }
    return false;
  }

  const std::chrono::milliseconds headTimeout_;
  Waiting waiting_;
};

// The request announces a body (a length above zero, or chunks).
bool carriesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  std::string len = req.get_header_value("Content-Length");
  return !len.empty() && len.find_first_not_of('0') != std::string::npos;
}

// A declared length beyond the limit (unparsable lengths count as beyond).
bool declaredTooLarge(const httplib::Request& req, size_t limit) {
  if (!req.has_header("Content-Length")) return false;
  std::string len = req.get_header_value("Content-Length");
  if (len.empty() || len.find_first_not_of("0123456789") != std::string::npos) return true;
  return len.size() > 19 || std::stoull(len) > limit;
}

// A refusal that leaves the body unread: the connection ends after the reply.
void leaveBodyUnread(httplib::Response& res) {
  unreadBody = true;
  res.set_header("Connection", "close");
}

void refuseTooLarge(httplib::Response& res) {
  leaveBodyUnread(res);
  writePlain(res, 413, "请求内容过大");
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(const HttpSettings& s) : http(s) {}
  SocketServer http;
  std::thread thread;
  std::atomic<bool> closing{false};
};

HttpServer::HttpServer(Server& srv, HttpSettings settings) : impl_(std::make_unique<Impl>(settings)) {
  auto& http = impl_->http;
  size_t threads = settings.threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_read_timeout(settings.readTimeout);
  size_t maxPayload = settings.maxPayload;
  http.set_payload_max_length(maxPayload);
  // The guards look at the head only: a refused request's body is never read.
  http.set_pre_routing_handler([&srv](const httplib::Request& req, httplib::Response& res) {
    headDone();
    if (srv.Admit(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    if (carriesBody(req)) leaveBodyUnread(res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that waits for "100 Continue" is refused before it sends its body.
  http.set_expect_100_continue_handler([&srv, maxPayload](const httplib::Request& req, httplib::Response& res) {
    headDone();
    if (!srv.Admit(req, res)) {
      leaveBodyUnread(res);
      return res.status;
    }
    if (declaredTooLarge(req, maxPayload)) {
      refuseTooLarge(res);
      return res.status;
    }
    return 100;
  });
  auto root = [&srv](const httplib::Request& req, httplib::Response& res) { srv.Handler(req, res); };
  // Requests that may carry a body read it here, after the guards: a body without a length
  // (curl -X POST) is an empty body rather than httplib's 400, and an oversized one is
  // refused on its declared length or as soon as the limit is passed.
  auto withBody = [&srv, maxPayload](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    auto& r = const_cast<httplib::Request&>(req);  // httplib owns a mutable request
    if (declaredTooLarge(req, maxPayload)) return refuseTooLarge(res);
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      bool tooBig = false;
      bool ok = reader([&](const char* data, size_t len) {
        if (r.body.size() + len > maxPayload) {
          tooBig = true;
          return false;
        }
        r.body.append(data, len);
        return true;
      });
      if (tooBig) return refuseTooLarge(res);
      if (!ok) {
        leaveBodyUnread(res);
        return writePlain(res, 400, "读取请求内容失败");
      }
    }
    srv.Handler(req, res);
  };
  http.Get(".*", root);
  http.Options(".*", root);
  http.Post(".*", withBody);
  http.Put(".*", withBody);
  http.Patch(".*", withBody);
  http.Delete(".*", withBody);
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    writePlain(res, 500, "服务器内部错误");
  });
}

HttpServer::~HttpServer() {
  Close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpServer::Start(socket_t fd, std::function<void(const base::Error&)> onFailure) {
  impl_->thread = std::thread([impl = impl_.get(), fd, onFailure = std::move(onFailure)] {
    bool ok = impl->http.serve(fd);
    if (!impl->closing && onFailure) {
      onFailure(base::Error(ok ? "服务意外结束" : fmt::format("接受连接失败: {}", errorText(socketError()))));
    }
  });
}

void HttpServer::Close() {
  impl_->closing = true;
  impl_->http.closeListener();
}

base::Result<socket_t> listenLoopback(int port) {
  std::string addr = fmt::format("127.0.0.1:{}", port);
  auto failure = [&addr] { return base::fail(fmt::format("listen tcp {}: {}", addr, errorText(socketError()))); };
  socket_t fd = ::socket(AF_INET, streamType, 0);
  if (fd == INVALID_SOCKET) return failure();
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, bindOption, reinterpret_cast<const char*>(&yes), sizeof yes);
  // Accepted connections inherit it: a reply goes out as headers and body in two writes, and
  // without it the body waits for the peer's delayed acknowledgement (40 ms) on every request
  // after the first on a kept-alive connection.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    auto e = failure();
    closeSocket(fd);
    return e;
  }
  return fd;
}

std::string socketAddress(socket_t fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(sa.sin_port));
}

}  // namespace starloom::server
