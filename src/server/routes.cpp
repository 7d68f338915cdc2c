#include "server/routes.h"

namespace starloom::server {

void addRoutes(Server& s) {
  addControlRoutes(s);
}

}  // namespace starloom::server
