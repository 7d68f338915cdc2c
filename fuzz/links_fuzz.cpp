// Addresses handed to the desktop from the page: only http(s) links to admitted hosts pass, in
// a canonical form that passes again unchanged, with no white space, control character or
// backslash for another parser to read differently.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (std::string_view home : {std::string_view(), std::string_view("https://starloom.example/home")}) {
    auto u = starloom::server::safeExternalURL(raw, home);
    if (!u) continue;
    if (!u->starts_with("https://") && !u->starts_with("http://")) __builtin_trap();
    for (char ch : *u) {
      if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f || ch == '\\') __builtin_trap();
    }
    auto again = starloom::server::safeExternalURL(*u, home);
    if (!again || *again != *u) __builtin_trap();
  }
  return 0;
}
