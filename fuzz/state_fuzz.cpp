// state.json loading: any bytes either decode into records or fail; decoded records survive
// the writer unchanged, so what is loaded is what the next save writes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "store/store.h"

using namespace starloom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = store::decodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  std::string text = "{\"version\":1,\"updatedAt\":\"\",\"repos\":[";
  bool first = true;
  for (const auto& [key, r] : doc->repos) {
    if (r->FullName.empty() || key != base::toLowerASCII(r->FullName)) __builtin_trap();
    if (r->HasUpdate != r->HasNewUpdate()) __builtin_trap();
    auto mode = r->Mode();
    if (mode != store::ModeRelease && mode != store::ModeReadme && mode != store::ModeNone) __builtin_trap();
    text += first ? "{" : ",{";
    first = false;
    store::appendJSONFields(text, *r);
    text += "}";
  }
  text += "]}";
  auto again = store::decodeState(text);
  if (!again || again->repos.size() != doc->repos.size()) __builtin_trap();
  for (const auto& [key, r] : doc->repos) {
    auto it = again->repos.find(key);
    if (it == again->repos.end() || !(*it->second == *r)) __builtin_trap();
  }
  return 0;
}
