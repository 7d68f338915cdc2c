// The local API server: the routing table with its two guards (loopback Host names, session
// token), the JSON envelope, the embedded front-end files and the control state that the shell
// watches (quit signal, wake queue, heartbeat). Endpoints live in handlers_<concern>.cpp files;
// each group registers its paths through Any/Get/Post from routes.cpp while the server is
// built, so the table is read-only once requests arrive. The router itself answers a method a
// path does not take (405), a body type it does not take (415) and a body it cannot read (400),
// so a handler sees only requests it can serve.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sync.h"
#include "config/settings.h"

namespace starloom::logx {
class Logger;
}
namespace starloom::store {
class Store;
}
namespace starloom::manager {
class Manager;
class Scheduler;
}
namespace starloom::download {
class Downloader;
}

namespace starloom::server {

class Hub;
class Alerts;

// What the shell hands to the server; the services are owned by the shell and outlive it.
// A service that is not built yet stays null and its endpoints are not registered.
struct Options {
  // The settings service; null gives in-memory defaults.
  std::shared_ptr<config::Settings> Settings;
  manager::Manager* Manager = nullptr;
  manager::Scheduler* Scheduler = nullptr;  // automatic checks; null when there are none
  download::Downloader* Downloader = nullptr;
  store::Store* Store = nullptr;
  server::Hub* Hub = nullptr;
  server::Alerts* Alerts = nullptr;  // notices and the lasting warning; may be null
  std::shared_ptr<logx::Logger> Log;  // may be null
  std::string Token;                  // session token of this run
  std::string Version;
  // Makes the system start the program at login, or no longer; null where nothing is done.
  std::function<base::Result<void>(bool on)> StartAtLogin;
  // Hears every saved settings record (the shell's notification-area icon follows them); may be null.
  std::function<void(const config::Config&)> SettingsSaved;
  // The platform row whose files are picked without asking; "" is this machine's.
  std::string HostPlatform;

  std::string_view host() const;
};

using Request = httplib::Request;
using Response = httplib::Response;
using HandlerFn = std::function<void(const Request&, Response&)>;

// Who may call a route: anyone on the loopback interface (the second start's ping and wake), or
// only a page that holds this run's session token.
enum class Guard { Open, Token };

// The body types a POST route takes: any (the body is JSON by convention, whatever the header
// says), or JSON only, answered 415 otherwise (a route without the token guard that a page
// elsewhere must not reach without a preflight).
enum class BodyType { Any, JSON };

// A POST body read without complaint: a body that cannot be read leaves the fields read before
// the fault and the rest at their defaults (test buttons use whatever the form held).
template <class T>
struct Lenient {
  T value;
};
template <class B>
struct BodyReader;  // below readJSON

struct WakeRequest {};

// The page's heartbeat, on the monotonic clock (a changed wall clock moves nothing). The beat
// is missed only over time this program ran: a check that comes a long gap after the previous
// one (the machine slept, the process was stopped) never expires, so the page, frozen with
// us, gets one more check period to beat again.
class Heartbeat {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Heartbeat(Clock now = std::chrono::steady_clock::now);

  void Touch();
  void EnableWatch() { watch_ = true; }
  // True only with the watch on, a beat seen, the latest older than limit, and no gap longer
  // than longGap since the previous check. Called by one watcher.
  bool Expired(std::chrono::nanoseconds limit, std::chrono::nanoseconds longGap);

 private:
  std::int64_t now() const { return clock_().time_since_epoch().count(); }

  const Clock clock_;
  std::atomic<std::int64_t> last_;          // monotonic ns of the latest beat
  std::atomic<std::int64_t> lastCheck_;  // monotonic ns of the previous check, or of the start
  std::atomic<bool> seen_{false};
  std::atomic<bool> watch_{false};
};

class Server {
 public:
  explicit Server(Options opt);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The root handler for every request: host guard, then the routing table (unknown paths go
  // to the static files), then the token check for guarded routes.
  void Handler(const Request& req, Response& res) const;
  // The two guards alone, on the request head: true when the request may go on; otherwise
  // the refusal (403 foreign host, 401 bad token) is written to res. The HTTP facility asks
  // it before reading any body.
  bool Admit(const Request& req, Response& res) const;

  // Routes, added only during construction (routes.cpp). A path is matched exactly; it may
  // have a GET and a POST handler, under one guard.
  //
  // Any: every method (the page's reads, which tools send either way).
  void Any(std::string path, Guard guard, HandlerFn fn);
  void Get(std::string path, Guard guard, HandlerFn fn);
  // A POST whose body is not read.
  void Post(std::string path, Guard guard, HandlerFn fn, BodyType type = BodyType::Any);
  // A POST whose JSON body is decoded into a fresh B first (see readJSON); one that cannot be
  // read is answered 400 with the decoder's message. B = Lenient<T> never refuses.
  template <class B, class F>
  void Post(std::string path, Guard guard, F fn) {
    Post(std::move(path), guard, [fn = std::move(fn)](const Request& req, Response& res) {
      if (std::optional<B> body = BodyReader<B>::read(req, res)) fn(std::move(*body), res);
    });
  }
  // The 405 message of a path, in place of the one naming its methods.
  void MethodRefusal(const std::string& path, std::string text);

  const Options& options() const { return opt_; }
  // The current settings snapshot; changes go through settings().Update.
  config::Snapshot Config() const { return opt_.Settings->Current(); }
  config::Settings& settings() const { return *opt_.Settings; }

  // Fires the quit signal once.
  void Shutdown();
  // Fires it from a background task after d, so that a reply can reach the page first.
  void ShutdownAfter(std::chrono::milliseconds d);
  const base::OneShot& Quit() const { return *quit_; }
  // Wake requests from a second start; room for one pending request.
  base::BoundedQueue<WakeRequest>& Wake() { return wake_; }
  void Touch() { hb_.Touch(); }
  void EnableHeartbeatWatch() { hb_.EnableWatch(); }
  // Heartbeat::Expired; the default never sees a long gap.
  bool HeartbeatExpired(std::chrono::nanoseconds limit,
                        std::chrono::nanoseconds longGap = std::chrono::nanoseconds::max()) {
    return hb_.Expired(limit, longGap);
  }

  // Keep-alive period of the event streams; shortened by tests.
  std::chrono::milliseconds keepAlive() const { return keepAlive_; }
  void setKeepAlive(std::chrono::milliseconds d) { keepAlive_ = d; }

  // Session-token check (header X-App-Token, else query parameter t), constant-time.
  bool auth(const Request& req) const;

 private:
  struct Route {
    Guard guard = Guard::Token;
    HandlerFn any, get, post;
    BodyType postType = BodyType::Any;
    std::string refusal;  // 405 message when not the default
  };
  Route& add(std::string path, Guard guard);

  const Options opt_;
  std::unordered_map<std::string, Route> routes_;  // filled during construction, then read-only
  std::shared_ptr<base::OneShot> quit_ = std::make_shared<base::OneShot>();  // shared with quit tasks
  base::BoundedQueue<WakeRequest> wake_{1};
  Heartbeat hb_;
  std::atomic<std::chrono::milliseconds> keepAlive_{std::chrono::seconds(20)};
};

// True when the Host header names the loopback interface ("127.0.0.1", "localhost", "::1",
// any port, any letter case).
bool hostGuard(const Request& req);

// The value of one query parameter of the request target, percent-decoded; "" when absent.
std::string queryParam(std::string_view target, std::string_view name);

// JSON envelope: "application/json; charset=utf-8", "no-store", compact JSON and a line feed.
void writeJSONText(Response& res, int status, std::string body);
template <class T>
void writeJSON(Response& res, int status, const T& value) {
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    writeJSONText(res, status, value.dump(-1, ' ', false, replace));
  } else if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
    writeJSONText(res, status, nlohmann::ordered_json(value).dump(-1, ' ', false, replace));
  } else {
    writeJSONText(res, status, nlohmann::json(value).dump(-1, ' ', false, replace));
  }
}
// {"ok": false, "error": msg}
void writeError(Response& res, int status, std::string_view msg);
// {"ok": true}
void writeOK(Response& res);
// Plain-text failure (guards, static files, event stream): the message and a line feed.
void writePlain(Response& res, int status, std::string_view msg);
// Whether a Content-Type header names JSON ("application/json", any letter case, parameters
// such as a charset allowed).
bool isJSONContentType(std::string_view header);

inline constexpr size_t MaxBodyBytes = 1 << 20;

// Decodes the first JSON value within the first MiB of the body. An empty body (or null) is
// success and leaves out untouched; a value that does not end within the limit fails.
base::Result<nlohmann::json> readJSONValue(const Request& req);
template <class T>
base::Result<void> readJSON(const Request& req, T& out) {
  auto j = readJSONValue(req);
  if (!j) return base::fail(j.error());
  if (j->is_null()) return {};
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = std::move(*j);
  } else {
    if (!j->is_object()) return base::fail("请求内容必须是 JSON 对象");
    try {
      j->get_to(out);
    } catch (const std::exception& e) {
      return base::fail(std::string(e.what()));
    }
  }
  return {};
}

template <class B>
struct BodyReader {
  static std::optional<B> read(const Request& req, Response& res) {
    B body;
    if (auto r = readJSON(req, body); !r) {
      writeError(res, 400, r.error().text);
      return std::nullopt;
    }
    return body;
  }
};
template <class T>
struct BodyReader<Lenient<T>> {
  static std::optional<Lenient<T>> read(const Request& req, Response&) {
    Lenient<T> body;
    (void)readJSON(req, body.value);
    return body;
  }
};

// The front-end files: "/" and "/index.html" give index.html, "/<name>" any other embedded
// file; everything else is 404 "404 page not found".
void handleStatic(const Request& req, Response& res);
std::string contentTypeFor(std::string_view name);

// "1023 B", "1.5 KB", ... "1024.0 TB".
std::string humanSize(std::int64_t n);

}  // namespace starloom::server
