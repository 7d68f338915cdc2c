// config.json loading: any bytes either decode into a repaired record or fail with an error.
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = starloom::config::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c) {
    // A loaded record is always repaired into range.
    if (c->Concurrency < 1 || c->Concurrency > 16 || c->RecentCount < 1 || c->RecentCount > 5) __builtin_trap();
    if (c->TranslateEngine != "ai" && c->TranslateEngine != "browser") __builtin_trap();
    if (c->ProxyMode != "system" && c->ProxyMode != "none" && c->ProxyMode != "custom") __builtin_trap();
  } else if (!c.error().text.starts_with("解析配置失败: ")) {
    __builtin_trap();
  }
  return 0;
}
