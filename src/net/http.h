// Outbound HTTP over libcurl: one client per configuration, safe for concurrent use.
// Each thread keeps its own multi handle (its connection cache); DNS and TLS sessions are
// shared. Cancelling the request's Context wakes the transfer within 200 ms; a Context
// deadline or the client's overall limit ends it with DeadlineExceeded in the cause chain.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace starloom::net {

struct Header {
  std::string name;   // as sent; compared case-insensitively
  std::string value;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // names lower-cased, of the final reply after redirects
  std::string body;             // empty when the request streamed its body through onData
  std::string url;              // the final address after redirects

  // The first value of a header (name compared case-insensitively), or "".
  std::string header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Called once with the final reply's status and headers, before any body data;
  // returning false ends the transfer (the result is then that response, without body).
  std::function<bool(const Response&)> onHeaders;
  // When set, body bytes go here instead of Response::body; returning false aborts the
  // transfer with an error.
  std::function<bool(std::string_view)> onData;
};

struct ClientOptions {
  std::string proxyMode = "system";  // "system", "none" or "custom"
  std::string proxyUrl;              // normalised proxy address for "custom"; "" means direct
  std::chrono::milliseconds timeout{0};  // overall limit per request; 0 = none
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one request. Any HTTP status is a successful result; transport failures,
  // cancellation and time limits are errors.
  base::Result<Response> Do(const base::Ctx& ctx, const Request& req);

  const ClientOptions& options() const { return opts_; }

 private:
  struct Impl;
  const ClientOptions opts_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace starloom::net
