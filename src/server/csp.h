// The page's Content-Security-Policy. Scripts run only from the server itself, plus the inline
// theme script of index.html admitted by its SHA-256; the hashes are taken from the embedded
// index.html when the policy is first needed, so an edited inline script is never silently
// blocked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace starloom::server {

// "'sha256-<base64>'" for the body of every <script> element without a src attribute, in
// document order.
std::vector<std::string> inlineScriptHashes(std::string_view html);

// The policy for a page whose inline scripts have the given hash sources.
std::string contentSecurityPolicy(const std::vector<std::string>& scriptHashes);

// The policy of the embedded index.html, built once.
const std::string& pagePolicy();

}  // namespace starloom::server
