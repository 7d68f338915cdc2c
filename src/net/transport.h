// Why a transfer failed below HTTP; carried as the detail of the transport's Error, so that the
// page can tell a proxy that cannot be reached from a network that cannot.
#pragma once

namespace starloom::net {

struct TransportError {
  enum Kind { Proxy, Connect, Timeout, TLS, Other };
  Kind kind = Other;
};

}  // namespace starloom::net
