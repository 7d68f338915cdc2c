#include "github/batch.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "github/client.h"

namespace starloom::github {

namespace {

std::string alias(size_t i) { return fmt::format("r{}", i); }

// The releases selection of both kinds; files in full or only counted.
std::string releasesField(int releases, bool full) {
  const std::string files =
      full ? fmt::format("releaseAssets(first: {}) {{ totalCount nodes {{ name size contentType downloadUrl }} }}",
                         BatchAssets)
           : "releaseAssets(first: 1) { totalCount }";
  return fmt::format(
      "releases(first: {}, orderBy: {{field: CREATED_AT, direction: DESC}}) {{ nodes {{ tagName {}isDraft "
      "isPrerelease publishedAt createdAt {} }} }}",
      releases, full ? "name url " : "", files);
}

std::string headField(bool full) {
  return fmt::format(
      "defaultBranchRef {{ target {{ ... on Commit {{ history(first: 1, path: \"README.md\") {{ nodes {{ oid{} }} }} "
      "}} }} }}",
      full ? " message url committedDate author { name date }" : "");
}

const nlohmann::json* child(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json* nodesOf(const nlohmann::json& j, const char* connection) {
  const nlohmann::json* c = child(j, connection);
  const nlohmann::json* n = c ? child(*c, "nodes") : nullptr;
  return n && n->is_array() ? n : nullptr;
}

Release releaseOf(const nlohmann::json& n, int& assetCount) {
  Release r;
  base::readField(n, "tagName", r.TagName);
  base::readField(n, "name", r.Name);
  base::readField(n, "url", r.HTMLURL);
  base::readField(n, "isDraft", r.Draft);
  base::readField(n, "isPrerelease", r.Prerelease);
  std::string t;
  base::readField(n, "publishedAt", t);
  r.PublishedAt = parseTime(t);
  t.clear();
  base::readField(n, "createdAt", t);
  r.CreatedAt = parseTime(t);
  assetCount = 0;
  if (const nlohmann::json* files = child(n, "releaseAssets")) {
    base::readField(*files, "totalCount", assetCount);
    if (const nlohmann::json* nodes = nodesOf(n, "releaseAssets")) {
      for (const auto& f : *nodes) {
        model::ReleaseFile a;
        base::readField(f, "name", a.Name);
        base::readField(f, "size", a.Size);
        base::readField(f, "contentType", a.ContentType);
        base::readField(f, "downloadUrl", a.URL);
        r.Assets.push_back(std::move(a));
      }
    }
  }
  return r;
}

std::optional<Commit> readmeOf(const nlohmann::json& repo) {
  const nlohmann::json* ref = child(repo, "defaultBranchRef");
  const nlohmann::json* target = ref ? child(*ref, "target") : nullptr;
  const nlohmann::json* nodes = target ? nodesOf(*target, "history") : nullptr;
  if (!nodes || nodes->empty()) return std::nullopt;
  const nlohmann::json& n = (*nodes)[0];
  Commit c;
  base::readField(n, "oid", c.SHA);
  base::readField(n, "message", c.Message);
  c.Message = base::trimmed(c.Message);
  base::readField(n, "url", c.HTMLURL);
  std::string t;
  if (const nlohmann::json* author = child(n, "author")) {
    base::readField(*author, "name", c.Author);
    base::readField(*author, "date", t);
  }
  c.Date = parseTime(t);
  if (c.Date == base::SysTime{}) {
    t.clear();
    base::readField(n, "committedDate", t);
    c.Date = parseTime(t);
  }
  if (c.SHA.empty()) return std::nullopt;
  return c;
}

}  // namespace

BatchQuery batchQuery(const std::vector<BatchAsk>& asks, int releases) {
  releases = std::clamp(releases, 1, 5);
  BatchQuery q;
  q.variables = nlohmann::json::object();
  std::string vars, fields;
  std::set<std::string> used;
  for (size_t i = 0; i < asks.size(); ++i) {
    auto on = splitFullName(asks[i].FullName);
    if (!on) continue;
    q.variables[fmt::format("o{}", i)] = on->first;
    q.variables[fmt::format("n{}", i)] = on->second;
    vars += fmt::format("{}$o{}: String!, $n{}: String!", vars.empty() ? "" : ", ", i, i);
    std::string spread;
    switch (asks[i].depth) {
      case BatchAsk::Depth::Check: spread = "...Check"; used.insert("Check"); break;
      case BatchAsk::Depth::CheckHead:
        spread = "...Check ...Head";
        used.insert("Check");
        used.insert("Head");
        break;
      case BatchAsk::Depth::Full: spread = "...Full"; used.insert("Full"); break;
    }
    fields += fmt::format("  {}: repository(owner: $o{}, name: $n{}) {{ {} }}\n", alias(i), i, i, spread);
  }
  if (fields.empty()) return q;
  q.text = fmt::format("query Batch({}) {{\n{}}}\n", vars, fields);
  if (used.count("Check")) q.text += fmt::format("fragment Check on Repository {{ {} }}\n", releasesField(releases, false));
  if (used.count("Head")) q.text += fmt::format("fragment Head on Repository {{ {} }}\n", headField(false));
  if (used.count("Full")) {
    q.text += fmt::format("fragment Full on Repository {{ {} {} }}\n", releasesField(releases, true), headField(true));
  }
  return q;
}

base::Result<std::vector<BatchRepo>> decodeBatch(std::string_view body, const std::vector<BatchAsk>& asks,
                                                 const RateInfo& quota) {
  auto parsed = base::parseJSON(body);
  if (!parsed) return base::fail(base::wrap("解析响应失败", std::move(parsed.error())));
  const nlohmann::json& doc = *parsed;
  // Errors by the alias they name; those naming none concern the whole query.
  std::map<std::string, std::string> aliasErrors;
  std::string queryError;
  if (const nlohmann::json* errors = child(doc, "errors"); errors && errors->is_array()) {
    for (const auto& e : *errors) {
      std::string type, message;
      base::readField(e, "type", type);
      base::readField(e, "message", message);
      if (type == "RATE_LIMITED") {
        return base::fail(makeRateLimitError(quota.Limit, 0, parseTime(quota.Reset)));
      }
      const nlohmann::json* path = child(e, "path");
      if (path && path->is_array() && !path->empty() && (*path)[0].is_string()) {
        // Only a repository the service cannot find is known to be missing.
        const std::string a = (*path)[0].get<std::string>();
        const bool missing = type == "NOT_FOUND" && path->size() == 1;
        if (!aliasErrors.count(a) || !missing) aliasErrors[a] = missing ? "NOT_FOUND" : type;
      } else if (queryError.empty()) {
        queryError = message.empty() ? type : message;
      }
    }
  }
  const nlohmann::json* data = child(doc, "data");
  if (!data || !data->is_object()) {
    if (queryError.empty()) queryError = "答复中没有数据";
    return base::fail(base::Error{"GitHub GraphQL 查询失败: " + std::string(base::cutUTF8(queryError, 300))});
  }

  std::vector<BatchRepo> out(asks.size());
  for (size_t i = 0; i < asks.size(); ++i) {
    BatchRepo& r = out[i];
    const std::string a = alias(i);
    auto err = aliasErrors.find(a);
    auto it = data->find(a);
    if (it == data->end()) continue;  // left out of the query, or the service dropped it
    if (it->is_null()) {
      if (err != aliasErrors.end() && err->second == "NOT_FOUND") r.state = BatchRepo::State::Missing;
      continue;
    }
    // Part of the answer failed: what is there may be cut short.
    if (err != aliasErrors.end() || !it->is_object()) continue;
    const nlohmann::json* nodes = nodesOf(*it, "releases");
    if (!nodes) continue;
    for (const auto& n : *nodes) {
      int count = 0;
      r.Releases.push_back(releaseOf(n, count));
      r.AssetCounts.push_back(count);
    }
    if (asks[i].depth != BatchAsk::Depth::Check) r.Readme = readmeOf(*it);
    r.state = BatchRepo::State::Found;
  }
  return out;
}

std::string graphqlURL(std::string_view restBase) {
  std::string base(restBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/api/v3")) return base.substr(0, base.size() - 2) + "graphql";
  return base + "/graphql";
}

}  // namespace starloom::github
