#include "service/connection.h"

#include "base/context.h"
#include "config/settings.h"
#include "net/settings_client.h"
#include "net/token.h"

namespace starloom::service {

TokenTest TestToken(config::Settings& settings, const config::Config& cfg, std::chrono::milliseconds limit) {
  TokenTest t;
  if (cfg.Token.empty()) {
    t.code = TokenTestCode::NoToken;
    return t;
  }
  if (cfg.ProxyMode == config::ProxyCustom) {
    if (auto proxy = config::ParseProxy(cfg.ProxyURL); !proxy) {
      t.code = TokenTestCode::BadProxy;
      t.error = proxy.error();
      return t;
    }
  }

  auto ctx = base::Context::withTimeout(base::Context::background(), limit);
  // The API base (SLM_API_BASE) the record will have once saved, as the refresh uses it, so
  // the token is tested where it will be used: also on a first start, before any file exists.
  config::Config saved = cfg;
  saved.normalize();
  github::Client gh(net::clientFor(cfg, limit), net::sendableToken(cfg.Token), saved.APIBase);
  auto started = std::chrono::steady_clock::now();
  auto check = gh.CheckToken(ctx);
  base::Result<github::RateInfo> rate = check ? gh.FetchRate(ctx) : base::fail(check.error());
  t.latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!rate) {
    t.code = TokenTestCode::Failed;
    t.error = rate.error();
    return t;
  }
  t.user = check->login;
  t.rate = *rate;
  t.grant = check->grant;
  if (settings.Current()->User != t.user) {
    (void)settings.Update([&](config::Config& c) -> base::Result<void> {
      c.User = t.user;
      return {};
    });
  }
  return t;
}

}  // namespace starloom::service
