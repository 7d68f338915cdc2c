#include "server/routes.h"

namespace starloom::server {

void addRoutes(Server& s) {
  addControlRoutes(s);
  addDownloadRoutes(s);
  addTranslateRoutes(s);
  addSettingsRoutes(s);
}

}  // namespace starloom::server
