// Settings services for tests: kept in memory, replaced whole the way a save would.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "config/settings.h"

namespace starloom::testsupport {

inline std::shared_ptr<config::Settings> memorySettings(config::Config c) {
  return std::make_shared<config::Settings>(std::move(c), "");
}

// Direct connections, the given download folder and token.
inline std::shared_ptr<config::Settings> downloadSettings(std::string dir, std::string token = "") {
  config::Config c = config::Config::Defaults();
  c.ProxyMode = config::ProxyNone;
  c.DownloadDir = std::move(dir);
  c.Token = std::move(token);
  return memorySettings(std::move(c));
}

inline void replaceSettings(config::Settings& s, const config::Config& c) {
  auto r = s.Update([&](config::Config& cur) -> base::Result<void> {
    cur = c;
    return {};
  });
  ASSERT_TRUE(r) << r.error().text;
}

}  // namespace starloom::testsupport
