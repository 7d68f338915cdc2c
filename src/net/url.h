// Address helpers over libcurl's URL API.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace starloom::net {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::string port;    // "" when not given
};

base::Result<URLParts> parseURL(std::string_view url);

// Percent-encodes text as one path segment: everything but ASCII letters, digits and "-._~",
// so a "/" inside it stays part of the segment.
std::string escapePathSegment(std::string_view s);

// localhost (and names under it), 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

}  // namespace starloom::net
