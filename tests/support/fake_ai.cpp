#include "support/fake_ai.h"

#include <stdexcept>

#include <httplib.h>

namespace starloom::testing {

namespace {

nlohmann::json errorObject(const std::string& message, const std::string& type) {
  return {{"error", {{"message", message}, {"type", type}}}};
}

}  // namespace

std::string FakeAI::chatReply(const std::string& content) {
  nlohmann::json j = {
      {"id", "chatcmpl-test"},
      {"object", "chat.completion"},
      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}},
                    {"finish_reason", "stop"}}}},
  };
  return j.dump();
}

FakeAI::FakeAI() : svr_(std::make_unique<httplib::Server>()) {
  models_.body = R"({"object":"list","data":[{"id":"model-b","object":"model"},{"id":"model-a","object":"model"}]})";
  svr_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // One request per connection: an idle kept-alive connection would hold up stop().
  svr_->set_keep_alive_max_count(1);
  svr_->set_tcp_nodelay(true);

  auto capture = [this](const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    r.authorization = req.get_header_value("Authorization");
    r.contentType = req.get_header_value("Content-Type");
    r.accept = req.get_header_value("Accept");
    r.userAgent = req.get_header_value("User-Agent");
    r.body = req.body;
    r.json = nlohmann::json::parse(req.body, nullptr, false);
    if (r.json.is_discarded()) r.json = nullptr;
    if (r.json.is_object() && r.json.contains("messages") && r.json["messages"].is_array()) {
      for (const auto& m : r.json["messages"]) {
        if (m.value("role", "") == "user") r.userContent = m.value("content", "");
      }
    }
    return r;
  };
  auto keyOK = [this](const Request& r) {
    std::lock_guard lock(mu_);
    return key_.empty() || r.authorization == "Bearer " + key_;
  };
  auto deny = [](httplib::Response& res) {
    res.status = 401;
    res.set_content(errorObject("Incorrect API key provided", "invalid_request_error").dump(),
                    "application/json");
  };

  svr_->Post(R"(.*/chat/completions)", [=, this](const httplib::Request& req, httplib::Response& res) {
    Request r = capture(req);
    std::string content = r.userContent;
    int n;
    ChatScript script;
    {
      std::lock_guard lock(mu_);
      n = ++chats_;
      script = script_;
    }
    record(r);
    if (!keyOK(r)) return deny(res);
    std::optional<Reply> reply;
    if (script) reply = script(n, content);
    if (!reply) reply = Reply{200, chatReply(translated(content))};
    pause(reply->delay);
    res.status = reply->status;
    res.set_content(reply->body, "application/json");
  });

  svr_->Get(R"(.*/models)", [=, this](const httplib::Request& req, httplib::Response& res) {
    Request r = capture(req);
    record(r);
    if (!keyOK(r)) return deny(res);
    Reply reply;
    {
      std::lock_guard lock(mu_);
      reply = models_;
    }
    pause(reply.delay);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });

  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake AI service: no port");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAI::~FakeAI() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeAI::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeAI::requireKey(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

void FakeAI::onChat(ChatScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void FakeAI::setModels(Reply reply) {
  std::lock_guard lock(mu_);
  models_ = std::move(reply);
}

std::vector<FakeAI::Request> FakeAI::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeAI::chatCount() const {
  std::lock_guard lock(mu_);
  return chats_;
}

void FakeAI::record(Request r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

// A delay that ends early when the service shuts down, so a slow reply never holds up a test.
void FakeAI::pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopping_; });
}

}  // namespace starloom::testing
