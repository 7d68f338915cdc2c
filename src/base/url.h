// Address helpers over libcurl's URL API: below the settings (which check the addresses a user
// types) and the network layer (which sends to them).
#pragma once

#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/error.h"

namespace starloom::base {

// One libcurl URL handle.
class CurlURL {
 public:
  CurlURL() : h_(curl_url()) {}
  ~CurlURL() { curl_url_cleanup(h_); }
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;

  CURLUcode set(CURLUPart part, const std::string& value, unsigned flags = 0) {
    return h_ ? curl_url_set(h_, part, value.c_str(), flags) : CURLUE_OUT_OF_MEMORY;
  }
  // "" when the part is absent or cannot be read.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    std::string out;
    if (h_ && curl_url_get(h_, part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  }

 private:
  CURLU* h_;
};

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::string port;    // "" when not given
};

Result<URLParts> parseURL(std::string_view url);

// Percent-encodes text as one path segment: everything but ASCII letters, digits and "-._~",
// so a "/" inside it stays part of the segment.
std::string escapePathSegment(std::string_view s);

// localhost (and names under it), 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

}  // namespace starloom::base
