#include "github/records.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"

namespace starloom::github {

namespace {

const char notFoundTag = 0;

// A time field: null, absent or unparsable text keeps the zero time.
void readTime(const nlohmann::json& j, const char* key, base::SysTime& out) {
  std::string s;
  base::readField(j, key, s);
  if (!s.empty()) out = parseTime(s);
}

}  // namespace

const base::Error ErrNotFound = base::makeSentinel("资源不存在", &notFoundTag);

base::SysTime parseTime(std::string_view s) {
  if (s.empty()) return {};
  auto t = base::parseRFC3339(s);
  return t ? *t : base::SysTime{};
}

std::string Release::Time() const {
  if (PublishedAt != base::SysTime{}) return base::formatRFC3339(PublishedAt);
  return base::formatRFC3339OrEmpty(CreatedAt);
}

std::string APIError::Error() const {
  if (Message.empty()) return fmt::format("GitHub 返回状态 {}", Status);
  return fmt::format("GitHub 返回状态 {}: {}", Status, Message);
}

std::string RateLimitError::Error() const {
  std::string s = fmt::format("GitHub API 配额已耗尽（{}/{}）", Remaining, Limit);
  if (Reset != base::SysTime{}) s += "，将于 " + base::formatLocal(Reset, "%H:%M") + " 重置";
  return s;
}

base::Error makeAPIError(int status, std::string message) {
  APIError e{status, std::move(message)};
  return base::withDetail(e.Error(), e);
}

base::Error makeRateLimitError(std::int64_t limit, std::int64_t remaining, base::SysTime reset) {
  RateLimitError e{limit, remaining, reset};
  return base::withDetail(e.Error(), e);
}

void from_json(const nlohmann::json& j, Owner& v) { base::readField(j, "login", v.Login); }
void to_json(nlohmann::json& j, const Owner& v) { j = nlohmann::json{{"login", v.Login}}; }

void from_json(const nlohmann::json& j, Repo& v) {
  base::readField(j, "full_name", v.FullName);
  base::readField(j, "name", v.Name);
  base::readField(j, "owner", v.Owner);
  base::readField(j, "description", v.Description);
  base::readField(j, "html_url", v.HTMLURL);
  base::readField(j, "stargazers_count", v.StargazersCount);
  base::readField(j, "language", v.Language);
  base::readField(j, "archived", v.Archived);
  base::readField(j, "fork", v.Fork);
}

void to_json(nlohmann::json& j, const Repo& v) {
  j = nlohmann::json{{"full_name", v.FullName},     {"name", v.Name},
                     {"owner", v.Owner},            {"description", v.Description},
                     {"html_url", v.HTMLURL},       {"stargazers_count", v.StargazersCount},
                     {"language", v.Language},      {"archived", v.Archived},
                     {"fork", v.Fork}};
}

model::ReleaseFile readAsset(const nlohmann::json& j) {
  model::ReleaseFile f;
  base::readField(j, "name", f.Name);
  base::readField(j, "size", f.Size);
  base::readField(j, "browser_download_url", f.URL);
  base::readField(j, "content_type", f.ContentType);
  // Lenient like every field: a digest of another type or form counts as not published.
  if (auto it = j.find("digest"); it != j.end() && it->is_string()) f.Digest = base::normalizeDigest(it->get_ref<const std::string&>());
  return f;
}

void from_json(const nlohmann::json& j, Release& v) {
  base::readField(j, "tag_name", v.TagName);
  base::readField(j, "name", v.Name);
  base::readField(j, "html_url", v.HTMLURL);
  base::readField(j, "body", v.Body);
  readTime(j, "published_at", v.PublishedAt);
  readTime(j, "created_at", v.CreatedAt);
  base::readField(j, "prerelease", v.Prerelease);
  base::readField(j, "draft", v.Draft);
  if (auto it = j.find("assets"); it != j.end() && !it->is_null()) {
    v.Assets.clear();
    // A list of another type fails the reply, as every wrongly typed field does.
    for (const auto& a : it->get_ref<const nlohmann::json::array_t&>()) v.Assets.push_back(readAsset(a));
  }
}

void from_json(const nlohmann::json& j, Commit& v) {
  base::readField(j, "sha", v.SHA);
  base::readField(j, "message", v.Message);
  base::readField(j, "author", v.Author);
  readTime(j, "date", v.Date);
  base::readField(j, "htmlUrl", v.HTMLURL);
}

void to_json(nlohmann::json& j, const Commit& v) {
  j = nlohmann::json{{"sha", v.SHA},
                     {"message", v.Message},
                     {"author", v.Author},
                     {"date", base::formatRFC3339OrEmpty(v.Date)},
                     {"htmlUrl", v.HTMLURL}};
}

void from_json(const nlohmann::json& j, RateInfo& v) {
  base::readField(j, "limit", v.Limit);
  base::readField(j, "remaining", v.Remaining);
  base::readField(j, "used", v.Used);
  base::readField(j, "reset", v.Reset);
}


}  // namespace starloom::github
