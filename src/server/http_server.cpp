#include "server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <httplib.h>
#include <fmt/format.h>

#include "server/server.h"

namespace starloom::server {

namespace {

// httplib binds its own sockets; this one serves a socket opened elsewhere.
class SocketServer : public httplib::Server {
 public:
  bool serve(int fd) {
    svr_sock_ = fd;
    return listen_after_bind();
  }
  // Unlike stop(), also works before the serving loop has started.
  void closeListener() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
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

void HttpServer::Start(int fd, std::function<void(const base::Error&)> onFailure) {
  impl_->thread = std::thread([impl = impl_.get(), fd, onFailure = std::move(onFailure)] {
    bool ok = impl->http.serve(fd);
    if (!impl->closing && onFailure) {
      onFailure(base::Error(ok ? "服务意外结束" : fmt::format("接受连接失败: {}", std::strerror(errno))));
    }
  });
}

void HttpServer::Close() {
  impl_->closing = true;
  impl_->http.closeListener();
}

base::Result<int> listenLoopback(int port) {
  std::string addr = fmt::format("127.0.0.1:{}", port);
  auto failure = [&addr](const char* op) {
    int err = errno;
    return base::fail(fmt::format("{} tcp {}: {}", op, addr, std::strerror(err)));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("listen");
  // Lets a restart bind while old connections linger in TIME_WAIT; a live listener still
  // keeps the port (no SO_REUSEPORT).
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    auto e = failure("listen");
    ::close(fd);
    return e;
  }
  return fd;
}

std::string socketAddress(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(sa.sin_port));
}

}  // namespace starloom::server
