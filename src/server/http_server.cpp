#include "server/http_server.h"

#include <cerrno>
#include <cstring>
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

// httplib binds its own sockets; this one serves a socket opened elsewhere.
class SocketServer : public httplib::Server {
 public:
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
};

}  // namespace

struct HttpServer::Impl {
  SocketServer http;
  std::thread thread;
  std::atomic<bool> closing{false};
};

HttpServer::HttpServer(Server& srv, HttpSettings settings) : impl_(std::make_unique<Impl>()) {
  auto& http = impl_->http;
  size_t threads = settings.threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_read_timeout(settings.readTimeout);
  auto root = [&srv](const httplib::Request& req, httplib::Response& res) { srv.Handler(req, res); };
  // Requests that may carry a body read it here: a body without a length (curl -X POST) is
  // an empty body rather than httplib's 400, and an oversized one stops early.
  size_t maxPayload = settings.maxPayload;
  auto withBody = [&srv, maxPayload](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    auto& r = const_cast<httplib::Request&>(req);  // httplib owns a mutable request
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
      if (tooBig || !ok) {
        res.set_header("Connection", "close");
        writePlain(res, 400, tooBig ? "请求内容过大" : "读取请求内容失败");
        return;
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
