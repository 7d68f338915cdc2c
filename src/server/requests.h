// The JSON bodies the endpoints read with readJSON, in one place so that the handlers and the
// checks of hostile input decode them with the same code. Every key is optional: a missing key
// or null keeps the empty value, a value of the wrong type fails the read. The settings form
// (configPayload) lives beside its rules in settings.h.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/repos.h"

// The wire form of the service's records, found by argument lookup.
namespace starloom::service {
void from_json(const nlohmann::json& j, SeenMarks& r);
void to_json(nlohmann::json& j, const SeenMarks& r);
}  // namespace starloom::service

namespace starloom::server {

// POST /api/refresh
struct refreshRequest {
  bool force = false;
};
void from_json(const nlohmann::json& j, refreshRequest& r);

// POST /api/read
struct readRequest {
  std::string repo;
};
void from_json(const nlohmann::json& j, readRequest& r);

// POST /api/unread: the marks "mark all read" answered with, put back.
struct unreadRequest {
  std::vector<service::SeenMarks> marks;
};
void from_json(const nlohmann::json& j, unreadRequest& r);

// POST /api/mute
struct muteRequest {
  std::string repo;
  bool muted = false;
};
void from_json(const nlohmann::json& j, muteRequest& r);

// POST /api/download: a direct link (url, name), or a file of the tracked repository's latest
// release by name (asset), by platform, or chosen automatically.
struct DownloadRequest {
  std::string repo, asset, platform, url, name;
};
void from_json(const nlohmann::json& j, DownloadRequest& r);

// POST /api/cancel, /api/pause, /api/resume, /api/remove-download and /api/reveal
struct IDRequest {
  std::string id;
};
void from_json(const nlohmann::json& j, IDRequest& r);

// POST /api/translate
struct translateRequest {
  std::string text;
};
void from_json(const nlohmann::json& j, translateRequest& r);

// POST /api/translate/test and /api/ai/models
struct aiRequest {
  std::string aiBaseUrl, aiKey, aiModel;
};
void from_json(const nlohmann::json& j, aiRequest& r);

// POST /api/open
struct openRequest {
  std::string url;
};
void from_json(const nlohmann::json& j, openRequest& r);

}  // namespace starloom::server
