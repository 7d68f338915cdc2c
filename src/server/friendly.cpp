#include "server/friendly.h"

#include "github/records.h"

namespace starloom::server {

std::string friendlyTestErr(const base::Error& e) {
  if (const auto* quota = base::as<github::RateLimitError>(e)) return quota->Error();
  if (const auto* api = base::as<github::APIError>(e)) {
    if (api->Status == 401) return "Token 无效或已过期（401）";
    return api->Error();
  }
  if (base::is(e, github::ErrNotFound)) return "接口不存在（404）";
  return "连接失败：" + e.text;
}

}  // namespace starloom::server
