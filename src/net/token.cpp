#include "net/token.h"

#include "base/strings.h"

namespace starloom::net {

std::string sendableToken(std::string_view setting) { return base::trimmed(setting); }

std::optional<Header> bearer(std::string_view token) {
  if (token.empty()) return std::nullopt;
  return Header{"Authorization", "Bearer " + std::string(token)};
}

std::optional<Header> bearerFor(std::string_view token, std::string_view url, std::string_view apiBase,
                                bool viaMirror) {
  if (viaMirror || url.size() <= apiBase.size() || !url.starts_with(apiBase) || url[apiBase.size()] != '/') {
    return std::nullopt;
  }
  return bearer(token);
}

}  // namespace starloom::net
