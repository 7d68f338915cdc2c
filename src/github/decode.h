// The hosting service's reply bodies decoded from text: the client runs every successful reply
// through these, and they take text so that they can be checked without a connection.
// Failures read "解析响应失败: <cause>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "github/records.h"

namespace starloom::github {

// One page of the starred list; null is an empty page. Items are repositories, or (in the star
// media type) {"starred_at", "repo"}, whose time is kept in the repository's StarredAt.
base::Result<std::vector<Repo>> decodeRepos(std::string_view body);
// A release list with its files; null is an empty list.
base::Result<std::vector<Release>> decodeReleases(std::string_view body);
// One release with its files (the reply to a release asked for by its tag).
base::Result<Release> decodeRelease(std::string_view body);
// The newest entry of a commit list; ErrNotFound when the list is empty (or null).
base::Result<Commit> decodeReadmeCommit(std::string_view body);
// "resources" → "core" of the quota reply; a reply without it is the zero quota.
base::Result<RateInfo> decodeRate(std::string_view body);
// "login" of the user reply.
base::Result<std::string> decodeLogin(std::string_view body);

// The trimmed start of an error body, at most limit bytes, cut on a character boundary.
std::string errorMessage(std::string_view body, std::size_t limit);

// Unix seconds as RFC 3339 in UTC; "" for negative seconds or a time after the year 2261.
std::string unixToRFC3339(std::int64_t secs);

}  // namespace starloom::github
