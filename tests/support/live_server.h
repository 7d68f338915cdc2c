// An in-process API server on an ephemeral loopback port, for endpoint tests: the Server with
// the given Options (hub and token filled in when empty), served by the real HTTP facility.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include <httplib.h>

#include "server/http_server.h"
#include "server/hub.h"
#include "server/server.h"

namespace starloom::testsupport {

class LiveServer {
 public:
  // extraRoutes may add test-only routes before the first request.
  // port 0: any free port.
  explicit LiveServer(server::Options opt = {}, std::function<void(server::Server&)> extraRoutes = {},
                      int port = 0);
  ~LiveServer();

  server::Server& srv() { return *srv_; }
  server::Hub& hub() { return hub_; }
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>"

  // A client for the server; requests carry Host 127.0.0.1:<port> unless told otherwise.
  std::unique_ptr<httplib::Client> client() const;
  // Headers with X-App-Token set to the session token.
  httplib::Headers authed() const;

  // Closes the hub and the HTTP server, as the shell does on exit.
  void close();

 private:
  server::Hub hub_;
  std::string token_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<server::HttpServer> http_;
  int port_ = 0;
};

// Reads /api/events on a background thread and collects what arrives.
class EventStream {
 public:
  EventStream(int port, const std::string& token);
  ~EventStream();

  // Waits until the raw stream text contains n "data:" messages (true) or the time is up.
  bool waitEvents(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until the raw text contains needle.
  bool waitText(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until the stream has ended (server closed it).
  bool waitEnded(std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::string text() const;
  // The JSON texts of the "data:" messages so far, in order.
  std::vector<std::string> events() const;
  // Stops reading and drops the connection.
  void stop();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;                 // guarded by mu_
  std::vector<std::string> events_;  // guarded by mu_; the "data:" messages of text_
  size_t parsed_ = 0;                // guarded by mu_; text_ before this is in events_
  bool ended_ = false;               // guarded by mu_
  bool stop_ = false;   // guarded by mu_
  std::unique_ptr<httplib::Client> client_;
  std::thread thread_;
};

// The JSON texts of the "data:" messages in raw stream bytes.
std::vector<std::string> dataMessages(std::string_view raw);

}  // namespace starloom::testsupport
