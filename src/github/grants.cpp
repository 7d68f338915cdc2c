#include "github/grants.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace starloom::github {

namespace {

// The header's value when the reply has it, even empty; nullopt when it is absent.
std::optional<std::string> headerIfPresent(const net::Response& resp, std::string_view name) {
  for (const net::Header& h : resp.headers) {
    if (base::equalFoldASCII(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> scopeList(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& s : base::split(text, ',')) {
    if (std::string t = base::trimmed(s); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

bool TokenGrant::seesPrivate() const {
  return !classic || std::ranges::find(scopes, "repo") != scopes.end();
}

TokenGrant grantOf(const net::Response& resp) {
  TokenGrant g;
  if (auto scopes = headerIfPresent(resp, "X-OAuth-Scopes")) {
    g.classic = true;
    g.scopes = scopeList(*scopes);
  }
  return g;
}

std::string PermissionError::Error() const {
  std::string s = "GitHub 返回状态 403";
  if (!Message.empty()) s += ": " + Message;
  if (!accepted.empty()) s += fmt::format("（需要的{}：{}）", fineGrained ? "权限" : "scope", accepted);
  return s;
}

base::Error makePermissionError(PermissionError p) {
  std::string text = p.Error();
  return base::withDetail(std::move(text), std::move(p));
}

std::optional<PermissionError> permissionRefusal(const net::Response& resp, std::string_view message) {
  if (resp.status != 403) return std::nullopt;
  PermissionError p;
  p.Message = std::string(message);
  if (std::string accepted = base::trimmed(resp.header("X-Accepted-GitHub-Permissions")); !accepted.empty()) {
    p.accepted = std::move(accepted);
    return p;
  }
  if (message.find("Resource not accessible by personal access token") != std::string_view::npos) return p;
  // A classic token: refused when it has none of the scopes the call accepts.
  auto held = headerIfPresent(resp, "X-OAuth-Scopes");
  std::vector<std::string> accepted = scopeList(resp.header("X-Accepted-OAuth-Scopes"));
  if (!held || accepted.empty()) return std::nullopt;
  std::vector<std::string> scopes = scopeList(*held);
  for (const std::string& a : accepted) {
    if (std::ranges::find(scopes, a) != scopes.end()) return std::nullopt;
  }
  p.fineGrained = false;
  p.accepted = base::trimmed(resp.header("X-Accepted-OAuth-Scopes"));
  return p;
}

std::vector<std::string> permissionNames(std::string_view accepted) {
  std::vector<std::string> out;
  for (const std::string& set : base::split(accepted, ';')) {
    for (const std::string& item : base::split(set, ',')) {
      std::string name = base::toLowerASCII(base::trimSpace(std::string_view(item).substr(0, item.find('='))));
      if (!name.empty() && std::ranges::find(out, name) == out.end()) out.push_back(std::move(name));
    }
  }
  return out;
}

}  // namespace starloom::github
