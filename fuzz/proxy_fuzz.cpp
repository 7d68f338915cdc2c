// Proxy addresses typed by the user: parse or fail, never crash; a parsed address is usable.
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto p = starloom::config::ParseProxy(text);
  if (p) {
    if (p->host.empty()) __builtin_trap();
    if (p->scheme != "http" && p->scheme != "https" && p->scheme != "socks5" && p->scheme != "socks5h")
      __builtin_trap();
    // The normalised form parses, and normalising is settled after one round (a host such as
    // "%312" reads as "12" and then as the address 0.0.0.12, as the HTTP client reads it too).
    auto again = starloom::config::ParseProxy(p->url);
    if (!again || again->port != p->port) __builtin_trap();
    auto third = starloom::config::ParseProxy(again->url);
    if (!third || third->url != again->url || third->host != again->host) __builtin_trap();
  }
  return 0;
}
