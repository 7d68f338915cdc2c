// Outbound HTTP over libcurl: one client per configuration, safe for concurrent use.
// Each thread keeps its own multi handle (its connection cache); DNS and TLS sessions are
// shared. Cancelling the request's Context wakes the transfer within 200 ms; a Context
// deadline or the client's overall limit ends it with DeadlineExceeded in the cause chain.
#pragma once

#include <chrono>
#include <cstddef>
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
  bool truncated = false;       // the body was cut at Request::maxBody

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
  // When > 0, Response::body keeps at most this many bytes; once more arrive the transfer
  // ends early and Response::truncated is set (not an error).
  std::size_t maxBody = 0;
  // When > 0, a reply body longer than this (counted as delivered, after decompression, also
  // through onData) ends the transfer with ErrBodyTooLarge in the cause chain.
  std::size_t bodyLimit = 0;
  // When > 0, once the final reply's headers are in, a pause this long without a body byte
  // ends the transfer with ErrIdle in the cause chain (a stalled peer never ends it otherwise).
  std::chrono::milliseconds idleTimeout{0};
};

// Sentinel: the reply body passed Request::bodyLimit.
extern const base::Error ErrBodyTooLarge;
// Sentinel: no body byte arrived for Request::idleTimeout.
extern const base::Error ErrIdle;

struct ClientOptions {
  std::string proxyMode = "system";  // "system", "none" or "custom"
  std::string proxyUrl;              // normalised proxy address for "custom"; "" means direct
  std::chrono::milliseconds timeout{0};  // overall limit per request; 0 = none
  // From the end of sending a request to the reply's headers, and for a TLS handshake.
  std::chrono::milliseconds headerTimeout{45000};
  std::chrono::milliseconds handshakeTimeout{20000};
  bool operator==(const ClientOptions&) const = default;
};

// The proxy a request to url goes through under opts, as handed to libcurl ("" = direct).
// "system" reads HTTP_PROXY/HTTPS_PROXY/NO_PROXY (either case) at each call and never proxies
// loopback hosts; "socks5" addresses become "socks5h" so that the proxy resolves host names.
std::string proxyFor(const ClientOptions& opts, std::string_view url);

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
