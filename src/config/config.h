// The user's settings (config.json in the configuration folder): loading with repair,
// validation, atomic saving and the proxy address parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace starloom::config {

// Proxy modes: "system", "none" or "custom".
inline constexpr const char* ProxySystem = "system";
inline constexpr const char* ProxyNone = "none";
inline constexpr const char* ProxyCustom = "custom";

// An OpenAI-compatible service base; "/chat/completions" and "/models" are appended.
inline constexpr const char* DefaultBaseURL = "https://api.openai.com/v1";

inline constexpr std::int64_t MinConcurrency = 1, MaxConcurrency = 16, DefaultConcurrency = 8;
inline constexpr std::int64_t MinRecent = 1, MaxRecent = 5, DefaultRecent = 3;
inline constexpr std::int64_t MinConnections = 1, MaxConnections = 16, DefaultConnections = 4;

// A configured count when within its range, else the default.
constexpr std::int64_t concurrencyOrDefault(std::int64_t v) {
  return v >= MinConcurrency && v <= MaxConcurrency ? v : DefaultConcurrency;
}
constexpr std::int64_t recentOrDefault(std::int64_t v) { return v >= MinRecent && v <= MaxRecent ? v : DefaultRecent; }
constexpr std::int64_t connectionsOrDefault(std::int64_t v) {
  return v >= MinConnections && v <= MaxConnections ? v : DefaultConnections;
}

// Hours between automatic checks; 0 turns them off.
inline constexpr std::int64_t AutoRefreshChoices[] = {0, 1, 3, 6, 12, 24};
inline constexpr std::int64_t DefaultAutoRefreshHours = 6;
constexpr bool validAutoRefreshHours(std::int64_t v) {
  for (std::int64_t c : AutoRefreshChoices) {
    if (c == v) return true;
  }
  return false;
}

std::filesystem::path Dir();
std::filesystem::path Path();
std::filesystem::path defaultDownloadDir();

// A parsed proxy address; url is the normalised text handed to the HTTP client.
struct ProxyAddress {
  std::string scheme;  // lower case: http, https, socks5, socks5h
  std::string host;
  std::string port;    // may be empty
  std::string url;
};
base::Result<ProxyAddress> ParseProxy(std::string_view text);

std::string MaskToken(std::string_view token);

// A download mirror address: a template holding "{url}" or a plain prefix; https, or http to a
// loopback host. "" when valid, else the reason.
std::string MirrorProblem(std::string_view mirror);
// The address of url through mirror (a valid one): {url} replaced, or url after the prefix.
std::string MirrorURL(std::string_view mirror, std::string_view url);

struct Config {
  std::string Token;
  std::string User;
  std::string ProxyMode = ProxySystem;
  std::string ProxyURL;
  std::string DownloadDir;
  std::int64_t Concurrency = DefaultConcurrency;
  std::int64_t RecentCount = DefaultRecent;
  bool HideOwned = false;
  std::string TranslateEngine = "ai";
  std::string AIBaseURL;
  std::string AIKey;
  // No default: the models a service offers change too often for one to stay right, and a
  // model the service lacks fails every translation. "" until the user picks one.
  std::string AIModel;
  std::int64_t AutoRefreshHours = DefaultAutoRefreshHours;
  bool Notify = false;
  bool IncludePrereleases = false;  // a pre-release may be a repository's latest release
  bool RunInBackground = false;     // losing the window does not end the program
  bool StartAtLogin = false;        // started with the session, in the background
  std::string DownloadMirror;       // "" = release files straight from GitHub
  std::int64_t DownloadConnections = DefaultConnections;  // ranges of one large file fetched at once
  std::string APIBase;  // not stored; from SLM_API_BASE

  // The default record (downloads folder filled in).
  static Config Defaults();
  // A copy; an absent record gives the defaults.
  static Config Clone(const Config* c) { return c ? *c : Defaults(); }
  static Config Clone(const std::shared_ptr<const Config>& c) { return Clone(c.get()); }

  void normalize();
  base::Result<void> Validate() const;

  std::string EffectiveAIBaseURL() const;
  std::string EffectiveAIKey() const;
  bool HasAIKey() const;

  bool operator==(const Config&) const = default;
};

// Writes c, normalised, to path atomically (0600, folder 0700). Callers take turns: the
// settings service is the one writer while the program runs.
base::Result<void> SaveTo(Config c, const std::filesystem::path& path);

base::Result<Config> Load();
base::Result<Config> LoadFrom(const std::filesystem::path& path);
// The file's text over the defaults, repaired; errors read "解析配置失败: ...".
base::Result<Config> Decode(std::string_view text);

// What a damaged file still holds: every field that reads (a field of the wrong type keeps its
// default alone; the fields before and after a syntax error are read), repaired.
struct Salvaged {
  Config config;
  std::string problem;  // "" when the file was whole; what was wrong, never the file's text
};
Salvaged Salvage(std::string_view text);

// The configuration at start-up. A damaged file is copied aside first (config.json.broken,
// then .broken.1, .broken.2, …; an earlier copy is never replaced) and then rewritten with
// what could be read, so that nothing the user set is lost and the next save starts from it.
struct Recovered {
  Config config;
  std::string problem;  // "" when the file read cleanly (or was missing)
  std::string backup;   // file name of the copy; "" when none could be made
};
// Fails only when the file exists and cannot be read.
base::Result<Recovered> LoadRecovering(const std::filesystem::path& path);

// The texts of c that must never be written to a log: the token, the AI key and the proxy
// passwords (of the custom address and of the environment's proxy variables, as written and
// decoded).
std::vector<std::string> Secrets(const Config& c);

// The stored keys in file order.
void to_json(nlohmann::ordered_json& j, const Config& c);
void from_json(const nlohmann::json& j, Config& c);

}  // namespace starloom::config
