#include "support/live_server.h"

#include <stdexcept>

#include <fmt/format.h>

namespace starloom::testsupport {

LiveServer::LiveServer(server::Options opt, std::function<void(server::Server&)> extraRoutes, int port) {
  if (opt.Hub == nullptr) opt.Hub = &hub_;
  if (opt.Token.empty()) opt.Token = "0123456789abcdef0123456789abcdef";
  if (opt.Version.empty()) opt.Version = "1.2.0";
  token_ = opt.Token;
  srv_ = std::make_unique<server::Server>(std::move(opt));
  if (extraRoutes) extraRoutes(*srv_);
  auto fd = server::listenLoopback(port);
  if (!fd) throw std::runtime_error(fd.error().text);
  auto addr = server::socketAddress(*fd);
  port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  http_ = std::make_unique<server::HttpServer>(*srv_);
  http_->Start(*fd, nullptr);
}

LiveServer::~LiveServer() {
  close();
  http_.reset();
}

std::string LiveServer::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::unique_ptr<httplib::Client> LiveServer::client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_connection_timeout(std::chrono::seconds(5));
  // Generous: sanitizer builds parse hostile bodies an order of magnitude slower.
  c->set_read_timeout(std::chrono::seconds(60));
  return c;
}

httplib::Headers LiveServer::authed() const { return {{"X-App-Token", token_}}; }

void LiveServer::close() {
  hub_.Close();
  if (http_) http_->Close();
}

EventStream::EventStream(int port, const std::string& token) {
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  client_->set_read_timeout(std::chrono::seconds(60));
  thread_ = std::thread([this, token] {
    client_->Get(("/api/events?t=" + token).c_str(), [this](const char* data, size_t len) {
      std::lock_guard lock(mu_);
      if (stop_) return false;
      text_.append(data, len);
      // Messages are whole once their blank line has arrived; parse only what is new.
      if (auto end = text_.rfind("\n\n"); end != std::string::npos && end + 2 > parsed_) {
        for (auto& m : dataMessages(std::string_view(text_).substr(parsed_, end + 2 - parsed_))) {
          events_.push_back(std::move(m));
        }
        parsed_ = end + 2;
      }
      cv_.notify_all();
      return true;
    });
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  });
}

EventStream::~EventStream() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void EventStream::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  client_->stop();
}

bool EventStream::waitEvents(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
}

bool EventStream::waitText(std::string_view needle, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
}

bool EventStream::waitEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

std::string EventStream::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> EventStream::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> dataMessages(std::string_view raw) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = raw.find("data: ", pos)) != std::string_view::npos) {
    auto end = raw.find("\n\n", pos);
    if (end == std::string_view::npos) break;
    out.emplace_back(raw.substr(pos + 6, end - pos - 6));
    pos = end + 2;
  }
  return out;
}

}  // namespace starloom::testsupport
