// The hosting service's records as decoded from its replies, and the client's error values.
// Readers are lenient (unknown keys ignored, null keeps the zero value); writers use the
// service's keys (Commit and RateInfo: their own declared keys). Unknown times are the zero
// time point and are written as "".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "model/release_file.h"

namespace starloom::github {

struct Owner {
  std::string Login;
};

struct Repo {
  std::string FullName;
  std::string Name;
  github::Owner Owner;
  std::string Description;
  std::string HTMLURL;
  std::int64_t StargazersCount = 0;
  std::string Language;
  bool Archived = false;
  bool Fork = false;
  // When the user starred it (RFC 3339 in UTC); "" when the list did not say.
  std::string StarredAt;
};

// A release file as the service lists it (the browser download address as URL; the digest
// normalised, "" when absent or malformed).
model::ReleaseFile readAsset(const nlohmann::json& j);

struct Release {
  std::string TagName;
  std::string Name;
  std::string HTMLURL;
  std::string Body;
  base::SysTime PublishedAt{};
  base::SysTime CreatedAt{};
  bool Prerelease = false;
  bool Draft = false;
  std::vector<model::ReleaseFile> Assets;

  // When it came out: publication time, else creation time, else "".
  std::string Time() const;
};

// The latest commit that touched the README.
struct Commit {
  std::string SHA;
  std::string Message;
  std::string Author;
  base::SysTime Date{};
  std::string HTMLURL;
};

struct RateInfo {
  std::int64_t Limit = 0;
  std::int64_t Remaining = 0;
  std::int64_t Used = 0;
  std::string Reset;  // RFC 3339 in UTC, "" when unknown

  bool operator==(const RateInfo&) const = default;
};

// A reply status that no other rule covers; carried as the detail of an Error.
struct APIError {
  int Status = 0;
  std::string Message;  // the trimmed start of the reply body
  std::string Error() const;
};

// The quota is exhausted; carried as the detail of an Error.
struct RateLimitError {
  std::int64_t Limit = 0;
  std::int64_t Remaining = 0;
  base::SysTime Reset{};  // zero when unknown
  std::string Error() const;
};

// "资源不存在": a missing repository, release list, README or README commit.
extern const base::Error ErrNotFound;

base::Error makeAPIError(int status, std::string message);
base::Error makeRateLimitError(std::int64_t limit, std::int64_t remaining, base::SysTime reset);

void from_json(const nlohmann::json& j, Owner& v);
void to_json(nlohmann::json& j, const Owner& v);
void from_json(const nlohmann::json& j, Repo& v);
void to_json(nlohmann::json& j, const Repo& v);
void from_json(const nlohmann::json& j, Release& v);
void from_json(const nlohmann::json& j, Commit& v);
void to_json(nlohmann::json& j, const Commit& v);
void from_json(const nlohmann::json& j, RateInfo& v);
// In this key order for an ordered document (the state reply), sorted in a plain one.
template <class J>
void to_json(J& j, const RateInfo& v) {
  j = J{{"limit", v.Limit}, {"remaining", v.Remaining}, {"used", v.Used}, {"reset", v.Reset}};
}

// RFC 3339 text to a time point; "" or unparsable text gives the zero time.
base::SysTime parseTime(std::string_view s);

}  // namespace starloom::github
