// Outbound clients built from the user's settings. The proxy choice lives in proxyFor, so the
// selector handed out here and the clients built here agree on every request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "net/http.h"

namespace starloom::net {

// The connection settings a client is built from: proxy mode and normalised proxy address.
ClientOptions optionsFor(const config::Config& c, std::chrono::milliseconds limit);

// A new client; limit 0 means no overall time limit.
std::shared_ptr<HttpClient> clientFor(const config::Config& c, std::chrono::milliseconds limit);

// The proxy for a request address ("" = direct); an empty function when every request
// connects directly ("none", or "custom" with an address that does not parse).
std::function<std::string(std::string_view url)> proxyFuncFor(const config::Config& c);

}  // namespace starloom::net
