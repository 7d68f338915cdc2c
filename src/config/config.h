// The user's settings (config.json in the configuration folder): loading with repair,
// validation, atomic saving and the proxy address parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace starloom::config {

// Proxy modes: "system", "none" or "custom".
inline constexpr const char* ProxySystem = "system";
inline constexpr const char* ProxyNone = "none";
inline constexpr const char* ProxyCustom = "custom";

inline constexpr const char* DefaultModel = "sensenova-6.8-flash-lite";
// An OpenAI-compatible service base; "/chat/completions" and "/models" are appended.
inline constexpr const char* DefaultBaseURL = "https://api.openai.com/v1";

inline constexpr std::int64_t MinConcurrency = 1, MaxConcurrency = 16, DefaultConcurrency = 8;
inline constexpr std::int64_t MinRecent = 1, MaxRecent = 5, DefaultRecent = 3;

// A configured count when within its range, else the default.
constexpr std::int64_t concurrencyOrDefault(std::int64_t v) {
  return v >= MinConcurrency && v <= MaxConcurrency ? v : DefaultConcurrency;
}
constexpr std::int64_t recentOrDefault(std::int64_t v) { return v >= MinRecent && v <= MaxRecent ? v : DefaultRecent; }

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
  std::string AIModel = DefaultModel;
  std::int64_t AutoRefreshHours = DefaultAutoRefreshHours;
  bool Notify = false;
  bool IncludePrereleases = false;  // a pre-release may be a repository's latest release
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

// The stored keys in file order.
void to_json(nlohmann::ordered_json& j, const Config& c);
void from_json(const nlohmann::json& j, Config& c);

}  // namespace starloom::config
