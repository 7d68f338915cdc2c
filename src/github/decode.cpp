#include "github/decode.h"

#include "base/json.h"
#include "base/strings.h"

namespace starloom::github {

namespace {

// The latest second the clock holds (it counts nanoseconds in 64 bits, up to the year 2262) and
// reads back from text; later resets count as unknown.
constexpr std::int64_t kMaxResetSeconds =
    std::chrono::floor<std::chrono::seconds>(base::SysTime::max().time_since_epoch()).count() - 1;

base::Error decodeError(base::Error cause) { return base::wrap("解析响应失败", std::move(cause)); }

base::Result<nlohmann::json> parseBody(std::string_view body) {
  auto j = base::parseJSON(body);
  if (!j) return base::fail(decodeError(std::move(j.error())));
  return j;
}

// A JSON list; null is an empty list.
template <class T>
base::Result<std::vector<T>> decodeList(std::string_view body) {
  auto j = parseBody(body);
  if (!j) return base::fail(j.error());
  std::vector<T> out;
  if (j->is_null()) return out;
  try {
    j->get_to(out);
  } catch (const std::exception& e) {
    return base::fail(decodeError(base::Error{e.what()}));
  }
  return out;
}

// The commit list entries as the service sends them.
struct CommitEntry {
  std::string sha, htmlURL, message, authorName;
  base::SysTime authorDate{}, committerDate{};
};

void from_json(const nlohmann::json& j, CommitEntry& e) {
  base::readField(j, "sha", e.sha);
  base::readField(j, "html_url", e.htmlURL);
  if (!j.is_object()) return;
  auto c = j.find("commit");
  if (c == j.end() || !c->is_object()) return;
  base::readField(*c, "message", e.message);
  auto readPerson = [&](const char* key, std::string* name, base::SysTime& date) {
    auto p = c->find(key);
    if (p == c->end() || !p->is_object()) return;
    if (name) base::readField(*p, "name", *name);
    std::string d;
    base::readField(*p, "date", d);
    date = parseTime(d);
  };
  readPerson("author", &e.authorName, e.authorDate);
  readPerson("committer", nullptr, e.committerDate);
}

}  // namespace

std::string unixToRFC3339(std::int64_t secs) {
  if (secs < 0 || secs > kMaxResetSeconds) return "";
  return base::formatRFC3339(base::SysTime(std::chrono::seconds(secs)));
}

namespace {

// An item of the starred list in either shape.
struct StarredItem {
  Repo repo;
};

void from_json(const nlohmann::json& j, StarredItem& item) {
  auto inner = j.is_object() ? j.find("repo") : j.end();
  if (inner == j.end() || !inner->is_object()) {
    j.get_to(item.repo);
    return;
  }
  inner->get_to(item.repo);
  std::string at;
  base::readField(j, "starred_at", at);
  // One spelling, so that the times order as text.
  if (base::SysTime t = parseTime(at); t != base::SysTime{}) item.repo.StarredAt = base::formatRFC3339(t);
}

}  // namespace

base::Result<std::vector<Repo>> decodeRepos(std::string_view body) {
  auto items = decodeList<StarredItem>(body);
  if (!items) return base::fail(items.error());
  std::vector<Repo> out;
  out.reserve(items->size());
  for (StarredItem& item : *items) out.push_back(std::move(item.repo));
  return out;
}

base::Result<std::vector<Release>> decodeReleases(std::string_view body) { return decodeList<Release>(body); }

base::Result<Release> decodeRelease(std::string_view body) {
  auto j = parseBody(body);
  if (!j) return base::fail(j.error());
  if (!j->is_object()) return base::fail(decodeError(base::Error{"不是一个版本"}));
  try {
    return j->get<Release>();
  } catch (const std::exception& e) {
    return base::fail(decodeError(base::Error{e.what()}));
  }
}

base::Result<Commit> decodeReadmeCommit(std::string_view body) {
  auto entries = decodeList<CommitEntry>(body);
  if (!entries) return base::fail(entries.error());
  if (entries->empty()) return base::fail(ErrNotFound);
  const CommitEntry& e = entries->front();
  Commit c;
  c.SHA = e.sha;
  c.Message = base::trimmed(e.message);
  c.Author = e.authorName;
  c.HTMLURL = e.htmlURL;
  c.Date = e.authorDate != base::SysTime{} ? e.authorDate : e.committerDate;
  return c;
}

base::Result<RateInfo> decodeRate(std::string_view body) {
  auto j = parseBody(body);
  if (!j) return base::fail(j.error());
  RateInfo r;
  try {
    if (j->is_object() && j->contains("resources") && (*j)["resources"].is_object() &&
        (*j)["resources"].contains("core")) {
      const auto& core = (*j)["resources"]["core"];
      base::readField(core, "limit", r.Limit);
      base::readField(core, "remaining", r.Remaining);
      base::readField(core, "used", r.Used);
      std::int64_t reset = 0;
      base::readField(core, "reset", reset);
      if (reset > 0) r.Reset = unixToRFC3339(reset);
    }
  } catch (const std::exception& e) {
    return base::fail(decodeError(base::Error{e.what()}));
  }
  return r;
}

base::Result<std::string> decodeLogin(std::string_view body) {
  auto j = parseBody(body);
  if (!j) return base::fail(j.error());
  std::string login;
  try {
    base::readField(*j, "login", login);
  } catch (const std::exception& e) {
    return base::fail(decodeError(base::Error{e.what()}));
  }
  return login;
}

std::string errorMessage(std::string_view body, std::size_t limit) {
  return base::trimmed(base::cutUTF8(body, limit));
}

}  // namespace starloom::github
