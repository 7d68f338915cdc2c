#include "server/requests.h"

#include "base/json.h"

namespace starloom::service {

using base::readField;

void from_json(const nlohmann::json& j, SeenMarks& r) {
  readField(j, "repo", r.repo);
  readField(j, "seenTag", r.seenTag);
  readField(j, "seenReadmeSha", r.seenReadmeSha);
  readField(j, "ignoredTag", r.ignoredTag);
}

void to_json(nlohmann::json& j, const SeenMarks& r) {
  j = nlohmann::json{{"repo", r.repo}, {"seenTag", r.seenTag}, {"seenReadmeSha", r.seenReadmeSha}, {"ignoredTag", r.ignoredTag}};
}

}  // namespace starloom::service

namespace starloom::server {

using base::readField;

void from_json(const nlohmann::json& j, refreshRequest& r) { readField(j, "force", r.force); }

void from_json(const nlohmann::json& j, readRequest& r) { readField(j, "repo", r.repo); }

void from_json(const nlohmann::json& j, unreadRequest& r) { readField(j, "marks", r.marks); }

void from_json(const nlohmann::json& j, muteRequest& r) {
  readField(j, "repo", r.repo);
  readField(j, "muted", r.muted);
}

void from_json(const nlohmann::json& j, DownloadRequest& r) {
  readField(j, "repo", r.repo);
  readField(j, "asset", r.asset);
  readField(j, "platform", r.platform);
  readField(j, "url", r.url);
  readField(j, "name", r.name);
}

void from_json(const nlohmann::json& j, IDRequest& r) { readField(j, "id", r.id); }

void from_json(const nlohmann::json& j, translateRequest& r) { readField(j, "text", r.text); }

void from_json(const nlohmann::json& j, aiRequest& r) {
  readField(j, "aiBaseUrl", r.aiBaseUrl);
  readField(j, "aiKey", r.aiKey);
  readField(j, "aiModel", r.aiModel);
}

void from_json(const nlohmann::json& j, openRequest& r) { readField(j, "url", r.url); }

}  // namespace starloom::server
