// The endpoints that keep the process alive or tell it to act from outside (identity for the
// single-instance check, wake, heartbeat, quit) and the live event stream.
#include <algorithm>
#include <chrono>

#include "manager/manager.h"
#include "server/hub.h"
#include "server/routes.h"
#include "server/server.h"

namespace starloom::server {

namespace {

using namespace std::chrono_literals;

// How often a stream looks whether its client is still there while nothing is sent.
constexpr auto streamPoll = 250ms;

void handleEvents(Server& s, const Request& req, Response& res) {
  Hub* hub = s.options().Hub;
  if (hub == nullptr) {
    writePlain(res, 500, "不支持流式响应");
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  if (req.get_header_value("Connection") != "close") res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");
  auto period = s.keepAlive();
  res.set_chunked_content_provider("text/event-stream", [hub, period](size_t, httplib::DataSink& sink) {
    auto q = hub->Add();
    auto write = [&sink](std::string_view text) { return sink.write(text.data(), text.size()); };
    bool alive = write(": connected\n\n");
    auto nextPing = std::chrono::steady_clock::now() + period;
    while (alive && !q->closed()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= nextPing) {
        alive = write(": ping\n\n");
        nextPing = now + period;
        continue;
      }
      auto wait = std::min<std::chrono::steady_clock::duration>(streamPoll, nextPing - now);
      if (auto item = q->popFor(wait)) {
        std::string msg;
        msg.reserve((*item)->size() + 8);
        msg.append("data: ").append(**item).append("\n\n");
        alive = write(msg);
      } else {
        // Nothing to send: notice a client that went away.
        alive = sink.is_writable();
      }
    }
    hub->Remove(q);
    if (!alive) return false;  // the connection is dropped
    sink.done();
    return true;
  });
}

}  // namespace

void addControlRoutes(Server& s) {
  s.Any("/api/ping", Guard::Open, [&s](const Request&, Response& res) {
    writeJSON(res, 200, nlohmann::ordered_json{{"app", "Starloom"}, {"version", s.options().Version}});
  });
  // Unguarded, so it takes only what a second start sends: a page elsewhere can send a GET or a
  // simple form or text POST without asking, but a JSON POST only after a preflight this
  // server never grants.
  s.Post(
      "/api/wake", Guard::Open,
      [&s](const Request&, Response& res) {
        s.Wake().tryPush(WakeRequest{});
        writeOK(res);
      },
      BodyType::JSON);
  s.Any("/api/heartbeat", Guard::Token, [&s](const Request&, Response& res) {
    s.Touch();
    bool refreshing = s.options().Manager != nullptr && s.options().Manager->Refreshing();
    writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}, {"refreshing", refreshing}});
  });
  s.Post("/api/quit", Guard::Token, [&s](const Request&, Response& res) {
    writeOK(res);
    s.ShutdownAfter(120ms);
  });
  s.Any("/api/events", Guard::Token, [&s](const Request& req, Response& res) { handleEvents(s, req, res); });
}

}  // namespace starloom::server
