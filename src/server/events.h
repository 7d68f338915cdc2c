// The page's live-update protocol: every event name and its JSON, and the words the page shows
// for a failure. Lower layers report in their own terms (the manager's observer, the
// downloader's task callback, typed errors); only this file turns those reports into what the
// page reads: {"type": ..., "data": ...}, data left out when empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "download/downloader.h"
#include "github/grants.h"
#include "manager/manager.h"

namespace starloom::server {

struct Event {
  std::string Type;
  std::optional<nlohmann::json> Data;
};

inline void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json{{"type", e.Type}};
  if (e.Data) j["data"] = *e.Data;
}

Event progressEvent(const manager::Progress& p);
// stateVersion: the store's version after the change; the page asks for what changed since
// the version it holds.
Event stateChangedEvent(std::optional<std::uint64_t> stateVersion);
Event refreshDoneEvent(const manager::Summary& s, const github::RateInfo& rate, const std::string& user);
Event refreshErrorEvent(const base::Error& e);
// The hosting service asked to slow down; requests go on after wait.
Event slowDownEvent(std::chrono::seconds wait);
Event downloadEvent(const download::Task& t);
// A task as the page reads it: the failure of its last attempt in plain words ("error"),
// the downloader's own text beside them ("errorDetail").
nlohmann::ordered_json taskView(const download::Task& t);
Event configChangedEvent(const nlohmann::ordered_json& view);
// The lasting warning changed ("" when it is gone).
Event warningEvent(const std::string& text);

// What failed, for the page's words: a 404 from a repository's check means the repository is
// gone, from a call the user made it means the address is wrong.
enum class Failure {
  Check,        // a repository's check (kept in the record, shown in the list)
  ServiceCall,  // a call to the hosting service: token test, detail, README, a whole refresh run
  Translation,  // a call to the translation service
};

// A failure as the page tells it: what happened and what to do in plain words, where the fix
// is, and the technical text for the details and the log.
struct PageFailure {
  std::string text;
  // "token" (the GitHub token), "proxy" (network or proxy settings), "aiKey" or "aiModel"
  // (the translation settings) or ""
  std::string fix;
  std::string detail;
};
PageFailure pageFailure(const base::Error& e, Failure what);
std::string pageText(const base::Error& e, Failure what);
// What the page says beside a token that passed its check: "" when nothing needs saying.
std::string tokenNote(const github::TokenGrant& grant);

using EventSink = std::function<void(const Event&)>;
// The manager's reports as page events handed to send; stateVersion, when given, tells the
// store's version for "state-changed".
manager::Observer pageEvents(EventSink send, std::function<std::uint64_t()> stateVersion = {});

}  // namespace starloom::server
