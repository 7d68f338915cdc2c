// The HTTP server facility: cpp-httplib serving Server::Handler on a listening socket that the
// caller opened (the single-instance search picks it). Its own pool of worker threads keeps
// long-lived event streams from starving other requests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/error.h"

namespace starloom::server {

using socket_t = ::socket_t;  // httplib's socket handle type

class Server;

struct HttpSettings {
  size_t threads = 64;
  std::chrono::milliseconds headTimeout{15000};  // the whole request head, from its first byte
  std::chrono::seconds readTimeout{15};          // each read of a body
  // Connections waiting for a request head hold a pool thread each: beyond these counts (per
  // client address, and in all) the one waiting longest is closed.
  size_t waitingPerClient = 16;
  size_t waitingTotal = 32;
  size_t maxPayload = 8u << 20;          // bodies beyond this are refused before any handler
};

class HttpServer {
 public:
  HttpServer(Server& srv, HttpSettings settings = {});
  // Closes and waits for the serving task; the shell never gets here, it exits instead.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the listening socket fd (taken over) on a background task. onFailure runs when
  // serving stops for any reason other than Close.
  void Start(socket_t fd, std::function<void(const base::Error&)> onFailure);
  // Stops accepting and closes the listening socket at once; requests in flight are not
  // waited for. Event streams end when the hub is closed.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens a TCP socket listening on 127.0.0.1:port (0: any free port), without address reuse
// across live listeners. The error reads like "listen tcp 127.0.0.1:17653: <reason>".
base::Result<socket_t> listenLoopback(int port);
// The "127.0.0.1:port" text of a listening socket.
std::string socketAddress(socket_t fd);

}  // namespace starloom::server
