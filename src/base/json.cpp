#include "base/json.h"

namespace starloom::base {

Result<json> parseJSON(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace starloom::base
