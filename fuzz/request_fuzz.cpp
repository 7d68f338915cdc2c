// Request bodies decoded by the endpoints: readJSON into each request record never fails
// other than with an error value, and what it accepts the settings rules handle.
#include <cstdint>
#include <string>

#include <httplib.h>

#include "config/config.h"
#include "server/server.h"
#include "server/settings.h"

using namespace starloom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httplib::Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  {
    nlohmann::json any;
    (void)server::readJSON(req, any);
  }
  {
    server::configPayload p;
    if (server::readJSON(req, p)) {
      auto saved = server::applyConfigSave(config::Config::Defaults(), p);
      if (saved && !saved->Validate()) __builtin_trap();
      (void)server::applyTestOverlay(config::Config::Defaults(), p);
    }
  }
  return 0;
}
