// Outbound clients built from the settings: the proxy choice lives in net::proxyFor, so the
// selector handed out here and the clients built here agree on every request.
#include <memory>

#include "config/config.h"
#include "net/http.h"

namespace starloom::config {

namespace {

net::ClientOptions clientOptions(const Config& c, std::chrono::milliseconds limit) {
  net::ClientOptions o;
  o.timeout = limit;
  if (c.ProxyMode == ProxyNone) {
    o.proxyMode = ProxyNone;
  } else if (c.ProxyMode == ProxyCustom) {
    o.proxyMode = ProxyCustom;
    // An address that does not parse (only a hand-edited file) means direct connections.
    if (auto p = ParseProxy(c.ProxyURL)) o.proxyUrl = p->url;
  } else {
    o.proxyMode = ProxySystem;
  }
  return o;
}

}  // namespace

std::function<std::string(std::string_view)> Config::ProxyFunc() const {
  net::ClientOptions o = clientOptions(*this, {});
  if (o.proxyMode == ProxyNone || (o.proxyMode == ProxyCustom && o.proxyUrl.empty())) return {};
  return [o](std::string_view url) { return net::proxyFor(o, url); };
}

std::shared_ptr<net::HttpClient> Config::HTTPClient(std::chrono::milliseconds limit) const {
  return std::make_shared<net::HttpClient>(clientOptions(*this, limit));
}

}  // namespace starloom::config
