// Many repositories in one GraphQL query: enough to tell which of them changed since their
// stored state (Check), or their recent releases with files and their README's last commit
// (Full), for a first sync that would otherwise take one REST request per repository.
//
// Repositories are passed as variables, never spliced into the query text. The service's
// GraphQL API publishes no file digests: records taken from a Full answer have none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "github/records.h"

namespace starloom::github {

// Repositories asked for in one query. The service answers a query within ten seconds or not
// at all, and takes at most 500,000 nodes: a hundred repositories with five releases of a
// hundred files each are 50,700 (100 + 500 releases + 50,000 files + 100 README commits).
inline constexpr std::size_t BatchSize = 100;
// Files listed per release in a Full answer; a release with more is fetched through REST.
inline constexpr int BatchAssets = 100;

struct BatchAsk {
  enum class Depth {
    Check,      // releases (tag, flags, times, file count)
    CheckHead,  // the same and the README's last commit (its hash)
    Full,       // releases with their files and the README's last commit in full
  };
  std::string FullName;
  Depth depth = Depth::Check;
};

// One repository as the query saw it.
struct BatchRepo {
  enum class State {
    Found,
    Missing,  // the service says there is no such repository (for this token)
    Unknown,  // the answer said nothing usable about it: check it another way
  };
  State state = State::Unknown;
  // Newest first, drafts included, at most the count asked for. Assets only for Full.
  std::vector<Release> Releases;
  std::vector<int> AssetCounts;  // per release: files it has
  // The last commit on the default branch that touched README.md; for CheckHead only its SHA.
  std::optional<Commit> Readme;
};

struct BatchQuery {
  std::string text;
  nlohmann::json variables;
};

// The query for asks (malformed names are left out: their answer is Unknown). releases: how
// many of the newest releases each repository answers with (1..5).
BatchQuery batchQuery(const std::vector<BatchAsk>& asks, int releases);

// The answer to batchQuery(asks, …), one entry per ask. A reply whose errors name the spent
// quota (type RATE_LIMITED) is an error; a reply without data is an error; a repository the
// reply has no usable entry for is Unknown.
// quota: the reply's own quota (its x-ratelimit-* headers), for the error's text.
base::Result<std::vector<BatchRepo>> decodeBatch(std::string_view body, const std::vector<BatchAsk>& asks,
                                                 const RateInfo& quota);

// The GraphQL endpoint beside a REST API base: "<base>/graphql", or "/api/graphql" for a
// server's "/api/v3".
std::string graphqlURL(std::string_view restBase);

}  // namespace starloom::github
