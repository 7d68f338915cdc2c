// The rules behind the settings, translation and desktop-action endpoints, kept apart from
// the HTTP plumbing so that they can be checked on their own: how a settings form or a test
// request is laid over the saved record, the view the page may see, which links may be
// opened, and the words the page shows for a translation failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "config/config.h"

namespace starloom::server {

// Sent in place of a secret the page only shows masked: keep the saved value.
inline constexpr std::string_view KeepMarker = "__KEEP__";

// The body of POST /api/config and /api/test; every key optional. A save changes only what
// the body names, so a form that sends a few fields leaves the others as saved.
struct configPayload {
  std::string Token;
  std::optional<std::string> ProxyMode;  // presence matters to the token test
  std::optional<std::string> ProxyURL;
  std::string DownloadDir;
  std::int64_t Concurrency = 0;
  std::int64_t RecentCount = 0;
  std::string TranslateEngine;
  std::optional<std::string> AIBaseURL;
  std::optional<std::string> AIKey;
  std::string AIModel;
  std::optional<bool> HideOwned;
  std::optional<std::int64_t> AutoRefreshHours;
  std::optional<bool> Notify;
  std::optional<bool> IncludePrereleases;
  std::optional<bool> RunInBackground;
  std::optional<bool> StartAtLogin;
  std::optional<std::string> DownloadMirror;
  std::int64_t DownloadConnections = 0;
};
void from_json(const nlohmann::json& j, configPayload& p);

// The record a settings save would install: the payload laid over cur, then Validate. A kept
// AI key ("__KEEP__", or none sent) is dropped when the AI address changes.
// Fails with "未知的代理模式" or the Validate message; cur is never changed.
base::Result<config::Config> applyConfigSave(config::Config cur, const configPayload& p);

// A value of the settings form that cannot work, and the form field it belongs to.
struct FieldError {
  std::string field;  // the payload key: "proxyUrl" or "downloadDir"
  std::string text;
};
// Checks what a save would install before it is saved: a custom proxy address must parse and
// a new download folder must take a file (it is created when missing; the probe file is
// removed again). cur is the saved record.
std::optional<FieldError> checkFields(const config::Config& cur, const config::Config& next);

// The settings a token test runs with (nothing of it is saved). A body that names neither
// the proxy mode nor the proxy address tests with the saved proxy settings.
config::Config applyTestOverlay(config::Config cur, const configPayload& p);

// The saved settings with the translation fields of a test or model-list request laid over
// them; "__KEEP__" and empty values keep the saved base, and the saved key only while the
// address stays the saved one (the key is never sent to another service).
config::Config overlayAI(config::Config cur, std::string_view aiBaseUrl, std::string_view aiKey,
                         std::string_view aiModel);

// The address the translation client of c asks, normalised (what an AI key belongs to).
std::string aiService(const config::Config& c);

// Base, key and model the shared translation client was built from (holds the key: memory only).
std::string translatorSignature(const config::Config& c);

// What the page takes from the program instead of keeping copies: the platform table and its
// groups, the keep marker and the default model. Sent with GET /api/config.
nlohmann::ordered_json pageTables();

// The settings as the page may see them (no secret in clear), with the build's home page.
nlohmann::ordered_json configView(const config::Config& c, const std::string& user,
                                  const std::string& configDir, const std::string& version);

// The address to hand to the desktop when raw is an http(s) link to an admitted host, in
// the parsed, canonical form; nothing otherwise. homeURL is the product's home page ("" admits
// no home host).
std::optional<std::string> safeExternalURL(std::string_view raw, std::string_view homeURL);

// The product's home page of this build; "" when none was configured.
std::string_view homeURL();

// Time limits of the translation endpoints; tests shorten them before serving.
struct AILimits {
  std::chrono::milliseconds translate{240000};     // one translation request, all chunks
  std::chrono::milliseconds sharedClient{90000};   // each call of the shared client
  std::chrono::milliseconds test{60000};           // a settings test, call and client
  std::chrono::milliseconds models{30000};         // a model listing, call and client
};
AILimits& aiLimits();

}  // namespace starloom::server
