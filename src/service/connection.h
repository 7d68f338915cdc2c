// Testing the hosting service's token and the connection settings before they are saved, as a
// refresh will use them. Layer map in README.md.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "github/client.h"

namespace starloom::config {
class Settings;
}

namespace starloom::service {

enum class TokenTestCode {
  Passed,
  NoToken,   // no token to test
  BadProxy,  // a custom proxy address that does not parse (error)
  Failed,    // the service refused or could not be reached (error)
};

struct TokenTest {
  TokenTestCode code = TokenTestCode::Passed;
  std::string user;  // the login the token belongs to
  github::RateInfo rate;
  std::chrono::milliseconds latency{0};  // the check and the quota call together
  github::TokenGrant grant;
  base::Error error;
};

// Tests cfg (the saved settings with the form's changes laid over them) within limit. A
// passed test remembers the login in the saved settings; failing to save that loses only it.
TokenTest TestToken(config::Settings& settings, const config::Config& cfg, std::chrono::milliseconds limit);

}  // namespace starloom::service
