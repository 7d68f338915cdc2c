#include "net/settings_client.h"

namespace starloom::net {

ClientOptions optionsFor(const config::Config& c, std::chrono::milliseconds limit) {
  ClientOptions o;
  o.timeout = limit;
  if (c.ProxyMode == config::ProxyNone) {
    o.proxyMode = config::ProxyNone;
  } else if (c.ProxyMode == config::ProxyCustom) {
    o.proxyMode = config::ProxyCustom;
    // An address that does not parse (only a hand-edited file) means direct connections.
    if (auto p = config::ParseProxy(c.ProxyURL)) o.proxyUrl = p->url;
  } else {
    o.proxyMode = config::ProxySystem;
  }
  return o;
}

std::function<std::string(std::string_view)> proxyFuncFor(const config::Config& c) {
  ClientOptions o = optionsFor(c, {});
  if (o.proxyMode == config::ProxyNone || (o.proxyMode == config::ProxyCustom && o.proxyUrl.empty())) return {};
  return [o](std::string_view url) { return proxyFor(o, url); };
}

std::shared_ptr<HttpClient> clientFor(const config::Config& c, std::chrono::milliseconds limit) {
  return std::make_shared<HttpClient>(optionsFor(c, limit));
}

}  // namespace starloom::net
