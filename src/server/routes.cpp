#include "server/routes.h"

namespace starloom::server {

void addRoutes(Server& s) {
  addControlRoutes(s);
  addStateRoutes(s);
  addDownloadRoutes(s);
  addTranslateRoutes(s);
  addSettingsRoutes(s);
}

}  // namespace starloom::server
