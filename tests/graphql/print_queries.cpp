// Prints every shape of batched query the client sends, one JSON document per line
// ({"name", "query", "variables"}), for validate.mjs to check against the service's schema.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "github/batch.h"

using starloom::github::BatchAsk;
using Depth = BatchAsk::Depth;

int main() {
  struct Shape {
    std::string name;
    std::vector<BatchAsk> asks;
    int releases;
  };
  std::vector<BatchAsk> mixed, full;
  for (size_t i = 0; i < starloom::github::BatchSize; ++i) {
    const Depth d = i % 3 == 0 ? Depth::Check : i % 3 == 1 ? Depth::CheckHead : Depth::Full;
    mixed.push_back({fmt::format("owner-{}/repo.{}", i, i), d});
    full.push_back({fmt::format("owner{}/repo_{}", i, i), Depth::Full});
  }
  const std::vector<Shape> shapes = {
      {"one release check", {{"acme/tool", Depth::Check}}, 1},
      {"one README check", {{"acme/docs", Depth::CheckHead}}, 3},
      {"one first sync", {{"acme/new", Depth::Full}}, 5},
      {"a full batch of every kind", mixed, 3},
      {"a full batch of first syncs", full, 5},
      {"a malformed name beside a good one", {{"no-slash", Depth::Check}, {"acme/tool", Depth::CheckHead}}, 2},
  };
  for (const Shape& s : shapes) {
    auto q = starloom::github::batchQuery(s.asks, s.releases);
    std::printf("%s\n", nlohmann::json{{"name", s.name}, {"query", q.text}, {"variables", q.variables}}.dump().c_str());
  }
  return 0;
}
