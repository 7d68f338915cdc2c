// The GraphQL side of the fake GitHub: a small executor for queries over a tree of plain JSON
// nodes. It reads the whole query language the client may send (operations with variables,
// aliases, arguments, named and inline fragments) and answers the way the service does:
// "data" beside "errors" that carry a type and the path of the field that failed, a null
// repository with a NOT_FOUND error, connections that insist on `first` or `last` (at most
// 100), a field the fake does not model reported as an error rather than left out. Whether a
// query fits the service's schema is checked separately, against the published schema.
//
// Nodes are JSON objects with "__typename"; a JSON array under a field is a connection of
// nodes. A node of a "history" connection may carry "__path": only `path` arguments equal to
// it select it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace starloom::testsupport::graphql {

struct Outcome {
  nlohmann::json reply;  // {"data": …, "errors": […]} as the service sends it
  int repositories = 0;  // repository fields resolved (what the service's time depends on)
  int connections = 0;   // connections resolved (what the service's point cost is made of)
};

// The node of repository owner/name, nullopt when there is none.
using RepositoryFn = std::function<std::optional<nlohmann::json>(const std::string& owner, const std::string& name)>;

// Runs the request body {"query": …, "variables": …}; root field: repository(owner, name).
Outcome execute(std::string_view body, const RepositoryFn& repository);

}  // namespace starloom::testsupport::graphql
