// An OpenAI-compatible chat-completions service on a loopback port, for tests.
// By default it "translates" by answering "ZH<" + the user message + ">"; tests can script
// any reply (status, body, delay) per request, check the key, and read every request back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace starloom::testing {

class FakeAI {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string contentType;
    std::string accept;
    std::string userAgent;
    std::string body;
    nlohmann::json json;      // the body decoded (null when it is not JSON)
    std::string userContent;  // the chat request's user message
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  // Given the 1-based number of the chat request and its user message; nothing = default.
  using ChatScript = std::function<std::optional<Reply>(int n, const std::string& userContent)>;

  FakeAI();
  ~FakeAI();
  FakeAI(const FakeAI&) = delete;
  FakeAI& operator=(const FakeAI&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1"
  std::string baseURL() const;

  // When set, requests with another bearer key get 401 with an error object.
  void requireKey(std::string key);
  void onChat(ChatScript script);
  // The reply to GET .../models; default: a list of two models.
  void setModels(Reply reply);

  std::vector<Request> requests() const;
  int chatCount() const;

  // The default answer for a user message.
  static std::string translated(const std::string& userContent) { return "ZH<" + userContent + ">"; }
  static std::string chatReply(const std::string& content);

 private:
  void record(Request r);
  void pause(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;          // guarded by mu_
  std::string key_;                // guarded by mu_
  ChatScript script_;              // guarded by mu_
  Reply models_;                   // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_
  int chats_ = 0;                  // guarded by mu_
};

}  // namespace starloom::testing
