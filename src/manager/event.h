// The envelope of every live update sent to the page: {"type": ..., "data": ...}; the data key
// is left out when there is no payload.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace starloom::manager {

struct Event {
  std::string Type;
  std::optional<nlohmann::json> Data;
};

inline void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json{{"type", e.Type}};
  if (e.Data) j["data"] = *e.Data;
}

}  // namespace starloom::manager
