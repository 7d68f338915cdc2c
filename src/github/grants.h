// What a token may read, as the service's replies tell it, and refusals for want of a
// permission. Classic tokens carry scopes: every reply names them (X-OAuth-Scopes, empty when
// the token has none) and what the call accepts (X-Accepted-OAuth-Scopes). Fine-grained tokens
// carry permissions: their replies name no scopes, and a refusal names the permissions that
// would have been accepted (X-Accepted-GitHub-Permissions, e.g. "starring=read").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace starloom::github {

struct TokenGrant {
  bool classic = false;             // the replies named scopes
  std::vector<std::string> scopes;  // of a classic token, as named
  // A classic token without "repo" reads public repositories only.
  bool seesPrivate() const;
};

// The grant the headers of a reply to an authenticated request tell.
TokenGrant grantOf(const net::Response& resp);

// The service refused a call because the token lacks a permission (fine-grained) or a scope
// (classic); carried as the detail of an Error.
struct PermissionError {
  bool fineGrained = true;
  // What the call would accept, as the service named it ("starring=read", "repo, public_repo");
  // "" when it did not say.
  std::string accepted;
  std::string Message;  // the start of the reply body
  std::string Error() const;
};
base::Error makePermissionError(PermissionError p);

// The refusal resp is when it says the token lacks a permission or scope; nullopt for any
// other reply (a 403 for other reasons included).
std::optional<PermissionError> permissionRefusal(const net::Response& resp, std::string_view message);

// The permission names of an X-Accepted-GitHub-Permissions value, without their levels
// ("starring=read; contents=read,metadata=read" gives starring, contents, metadata).
std::vector<std::string> permissionNames(std::string_view accepted);

}  // namespace starloom::github
