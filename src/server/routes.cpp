#include "server/routes.h"

namespace starloom::server {

void addRoutes(Server& s) {
  addControlRoutes(s);
  addDownloadRoutes(s);
}

}  // namespace starloom::server
