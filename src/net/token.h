// The one rule for sending the hosting service's token, for every client that sends it: the
// API client, the downloader and the token test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace starloom::net {

// The token as it is sent: the setting without surrounding white space; "" sends none.
std::string sendableToken(std::string_view setting);

// "Authorization: Bearer <token>"; nothing without a token.
std::optional<Header> bearer(std::string_view token);

// For an address the API client did not build itself (a release file): the token goes only to
// addresses under apiBase + "/", and never through a mirror. (HttpClient drops it when a
// redirect changes host.)
std::optional<Header> bearerFor(std::string_view token, std::string_view url, std::string_view apiBase,
                                bool viaMirror);

}  // namespace starloom::net
