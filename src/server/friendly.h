// Words for a failed call to the hosting service, shared by the refresh-side endpoints and
// the token test.
#pragma once

#include <string>

#include "base/error.h"

namespace starloom::server {

// Quota and status errors in the service's terms, a missing endpoint as 404, anything else
// as a connection failure with its cause.
std::string friendlyTestErr(const base::Error& e);

}  // namespace starloom::server
