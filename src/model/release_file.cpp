#include "model/release_file.h"

#include "base/json.h"

namespace starloom::model {

void from_json(const nlohmann::json& j, ReleaseFile& f) {
  visitFields(f, [&](const char* key, auto& field) { base::readField(j, key, field); });
}

void to_json(nlohmann::ordered_json& j, const ReleaseFile& f) {
  j = nlohmann::ordered_json::object();
  visitFields(f, [&](const char* key, const auto& field) { j[key] = field; });
}

}  // namespace starloom::model
