#include "server/settings.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>


#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "github/platforms.h"
#include "base/url.h"
#include "translate/translate.h"

#ifndef SLM_HOME_URL
#define SLM_HOME_URL ""
#endif

namespace starloom::server {

using base::trimmed;

namespace {

// Replaces target unless value is empty or the keep marker; a value of blanks clears it.
void applySecret(std::string& target, std::string_view value, bool emptyClears) {
  if (value == KeepMarker) return;
  if (value.empty()) {
    if (emptyClears) target.clear();
    return;
  }
  target = trimmed(value);
}

// The saved key goes only to the service it was saved for: a key that the request leaves
// as saved (the keep marker, or empty where empty keeps) is dropped when the normalised
// address now differs from savedBase.
void applyAIKey(config::Config& c, const std::string& savedBase, std::string_view key, bool emptyClears) {
  applySecret(c.AIKey, key, emptyClears);
  bool keptSaved = key == KeepMarker || (key.empty() && !emptyClears);
  if (keptSaved && aiService(c) != savedBase) c.AIKey.clear();
}

bool hostOrSubdomain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::string homeHost(std::string_view home) {
  std::string h = trimmed(home);
  if (h.empty()) return "";
  base::CurlURL u;
  if (u.set(CURLUPART_URL, h) != CURLUE_OK) return "";
  return base::toLowerASCII(u.get(CURLUPART_HOST));
}

template <class T>
void readOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

}  // namespace

void from_json(const nlohmann::json& j, configPayload& p) {
  using base::readField;
  readField(j, "token", p.Token);
  readOptional(j, "proxyMode", p.ProxyMode);
  readOptional(j, "proxyUrl", p.ProxyURL);
  readField(j, "downloadDir", p.DownloadDir);
  readField(j, "concurrency", p.Concurrency);
  readField(j, "recentCount", p.RecentCount);
  readField(j, "translateEngine", p.TranslateEngine);
  readOptional(j, "aiBaseUrl", p.AIBaseURL);
  readOptional(j, "aiKey", p.AIKey);
  readField(j, "aiModel", p.AIModel);
  readOptional(j, "hideOwned", p.HideOwned);
  readOptional(j, "autoRefreshHours", p.AutoRefreshHours);
  readOptional(j, "notify", p.Notify);
  readOptional(j, "includePrereleases", p.IncludePrereleases);
  readOptional(j, "runInBackground", p.RunInBackground);
  readOptional(j, "startAtLogin", p.StartAtLogin);
  readOptional(j, "downloadMirror", p.DownloadMirror);
  readField(j, "downloadConnections", p.DownloadConnections);
}

base::Result<config::Config> applyConfigSave(config::Config c, const configPayload& p) {
  applySecret(c.Token, p.Token, false);
  if (p.ProxyMode) {
    const std::string& mode = *p.ProxyMode;
    if (mode != config::ProxyNone && mode != config::ProxyCustom && mode != config::ProxySystem) {
      return base::fail("未知的代理模式");
    }
    c.ProxyMode = mode;
    c.ProxyURL = trimmed(p.ProxyURL.value_or(""));
  } else if (p.ProxyURL) {
    c.ProxyURL = trimmed(*p.ProxyURL);
  }
  if (std::string dir = trimmed(p.DownloadDir); !dir.empty()) c.DownloadDir = dir;
  if (p.Concurrency > 0) c.Concurrency = p.Concurrency;
  if (p.RecentCount > 0) c.RecentCount = p.RecentCount;
  if (p.DownloadConnections > 0) c.DownloadConnections = p.DownloadConnections;
  if (std::string model = trimmed(p.AIModel); !model.empty()) c.AIModel = model;
  if (std::string engine = trimmed(p.TranslateEngine); engine == "ai" || engine == "browser") {
    c.TranslateEngine = engine;
  }
  const std::string savedBase = aiService(c);
  if (p.AIBaseURL) applySecret(c.AIBaseURL, *p.AIBaseURL, true);
  applyAIKey(c, savedBase, p.AIKey.value_or(std::string(KeepMarker)), true);
  if (p.HideOwned) c.HideOwned = *p.HideOwned;
  if (p.DownloadMirror) c.DownloadMirror = trimmed(*p.DownloadMirror);
  if (p.AutoRefreshHours) c.AutoRefreshHours = *p.AutoRefreshHours;
  if (p.Notify) c.Notify = *p.Notify;
  if (p.IncludePrereleases) c.IncludePrereleases = *p.IncludePrereleases;
  if (p.RunInBackground) c.RunInBackground = *p.RunInBackground;
  if (p.StartAtLogin) c.StartAtLogin = *p.StartAtLogin;
  if (c.ProxyMode != config::ProxyCustom) c.ProxyURL.clear();
  if (auto ok = c.Validate(); !ok) return base::fail(ok.error());
  return c;
}

config::Config applyTestOverlay(config::Config c, const configPayload& p) {
  applySecret(c.Token, p.Token, false);
  if (!p.ProxyMode && !p.ProxyURL) return c;  // the page's silent login lookup
  if (p.ProxyMode && !p.ProxyMode->empty()) c.ProxyMode = *p.ProxyMode;
  c.ProxyURL = trimmed(p.ProxyURL.value_or(""));
  if (c.ProxyMode != config::ProxyCustom) c.ProxyURL.clear();
  return c;
}

config::Config overlayAI(config::Config c, std::string_view aiBaseUrl, std::string_view aiKey,
                         std::string_view aiModel) {
  const std::string savedBase = aiService(c);
  if (std::string model = trimmed(aiModel); !model.empty()) c.AIModel = model;
  if (std::string base = trimmed(aiBaseUrl); !base.empty() && base != KeepMarker) c.AIBaseURL = base;
  applyAIKey(c, savedBase, aiKey, false);
  return c;
}

std::string aiService(const config::Config& c) { return translate::normalizeBase(c.EffectiveAIBaseURL()); }

std::string translatorSignature(const config::Config& c) {
  return c.EffectiveAIBaseURL() + "|" + c.EffectiveAIKey() + "|" + c.AIModel;
}

nlohmann::ordered_json pageTables() {
  auto groupLabel = [](std::string_view os) {
    for (const auto& g : github::PlatformGroups) {
      if (g.OS == os) return g.Label;
    }
    return os;
  };
  auto platforms = nlohmann::ordered_json::array();
  for (const auto& p : github::Platforms) {
    platforms.push_back({{"id", p.ID}, {"label", p.Label}, {"short", p.Short}, {"group", groupLabel(p.OS)}});
  }
  auto groups = nlohmann::ordered_json::array();
  for (const auto& g : github::PlatformGroups) groups.push_back(g.Label);
  return nlohmann::ordered_json{
      {"platforms", std::move(platforms)},
      {"platformGroups", std::move(groups)},
      {"keepMarker", KeepMarker},
      {"defaultAIBase", translate::DefaultBaseURL},
      {"aiBaseSuffixes", translate::PastedSuffixes},
      {"autoRefreshChoices", config::AutoRefreshChoices},
  };
}

nlohmann::ordered_json configView(const config::Config& c, const std::string& user,
                                  const std::string& configDir, const std::string& version) {
  std::string base = translate::normalizeBase(c.EffectiveAIBaseURL());
  return nlohmann::ordered_json{
      {"tokenMasked", config::MaskToken(c.Token)},
      {"hasToken", !c.Token.empty()},
      {"proxyMode", c.ProxyMode},
      {"proxyUrl", c.ProxyURL},
      {"downloadDir", c.DownloadDir},
      {"concurrency", c.Concurrency},
      {"recentCount", c.RecentCount},
      {"hideOwned", c.HideOwned},
      {"autoRefreshHours", c.AutoRefreshHours},
      {"notify", c.Notify},
      {"includePrereleases", c.IncludePrereleases},
      {"runInBackground", c.RunInBackground},
      {"startAtLogin", c.StartAtLogin},
      {"downloadMirror", c.DownloadMirror},
      {"downloadConnections", c.DownloadConnections},
      {"translateEngine", c.TranslateEngine},
      {"aiKeyMasked", config::MaskToken(trimmed(c.AIKey))},
      {"hasAIKey", c.HasAIKey()},
      {"aiModel", c.AIModel},
      {"aiBaseUrl", base},
      {"aiEndpoint", base + "/chat/completions"},
      {"user", user},
      {"configDir", configDir},
      {"version", version},
      {"homeUrl", std::string(homeURL())},  // the about link; "" hides it
  };
}

std::string_view homeURL() { return SLM_HOME_URL; }

std::optional<std::string> safeExternalURL(std::string_view raw, std::string_view home) {
  std::string text = trimmed(raw);
  if (text.empty()) return std::nullopt;
  // Browsers read "\" as "/" in web addresses and the URL parser here does not: in
  // "https://evil.example\@github.com/" one sees the host github.com, the browser evil.example.
  if (text.find('\\') != std::string::npos) return std::nullopt;
  base::CurlURL u;
  if (u.set(CURLUPART_URL, text) != CURLUE_OK) return std::nullopt;
  std::string scheme = base::toLowerASCII(u.get(CURLUPART_SCHEME));
  if (scheme != "https" && scheme != "http") return std::nullopt;
  std::string host = base::toLowerASCII(u.get(CURLUPART_HOST));
  if (host.empty()) return std::nullopt;
  bool admitted = hostOrSubdomain(host, "github.com") || hostOrSubdomain(host, "githubusercontent.com");
  if (!admitted) {
    std::string h = homeHost(home);
    admitted = !h.empty() && (host == h || host == "www." + h);
  }
  if (!admitted) return std::nullopt;
  u.set(CURLUPART_HOST, host);
  std::string canonical = u.get(CURLUPART_URL);
  if (canonical.empty()) return std::nullopt;
  return canonical;
}

std::optional<FieldError> checkFields(const config::Config& cur, const config::Config& next) {
  if (next.ProxyMode == config::ProxyCustom) {
    if (auto p = config::ParseProxy(next.ProxyURL); !p) return FieldError{"proxyUrl", p.error().text};
  }
  if (!next.DownloadDir.empty() && next.DownloadDir != cur.DownloadDir) {
    namespace fs = std::filesystem;
    const fs::path dir = base::pathFromUTF8(next.DownloadDir);
    const std::string hint = "，请选择其他文件夹";
    std::error_code ec;
    if (!dir.is_absolute()) return FieldError{"downloadDir", "下载目录需为完整路径" + hint};
    fs::create_directories(dir, ec);
    if (ec) return FieldError{"downloadDir", "无法创建下载目录" + hint};
    const fs::path probe = dir / ".starloom-write-test";
    bool written = false;
    {
      std::ofstream f(probe, std::ios::binary | std::ios::trunc);
      written = f.good() && (f << "ok").good();
    }
    fs::remove(probe, ec);
    if (!written) return FieldError{"downloadDir", "下载目录无法写入文件" + hint};
  }
  return std::nullopt;
}

}  // namespace starloom::server
