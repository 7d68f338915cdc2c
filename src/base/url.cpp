#include "base/url.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <curl/curl.h>

#include <memory>

#include "base/strings.h"

namespace starloom::base {

base::Result<URLParts> parseURL(std::string_view url) {
  CurlURL u;
  if (CURLUcode rc = u.set(CURLUPART_URL, std::string(url), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return base::fail(base::wrap("地址无效 " + base::quote(url), base::Error{curl_url_strerror(rc)}));
  }
  auto part = [&](CURLUPart p) { return u.get(p); };
  URLParts r;
  r.scheme = base::toLowerASCII(part(CURLUPART_SCHEME));
  r.host = base::toLowerASCII(part(CURLUPART_HOST));
  if (r.host.size() >= 2 && r.host.front() == '[' && r.host.back() == ']') {
    r.host = r.host.substr(1, r.host.size() - 2);
  }
  r.port = part(CURLUPART_PORT);
  return r;
}

std::string escapePathSegment(std::string_view s) { return base::percentEncode(s); }

bool isLoopbackHost(std::string_view host) {
  std::string h = base::toLowerASCII(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.y.z
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace starloom::base
