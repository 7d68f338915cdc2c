#include "config/config.h"


#include <cstdlib>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/paths.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/url.h"

namespace starloom::config {

namespace fs = std::filesystem;
using base::fail;
using base::Result;

namespace {

std::string env(const char* name) { return base::getEnv(name); }

}  // namespace

fs::path Dir() {
  if (auto appdata = env("APPDATA"); !appdata.empty()) return base::pathFromUTF8(appdata) / "Starloom";
#ifndef _WIN32
  if (auto xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return fs::path(xdg) / "Starloom";
  if (auto home = env("HOME"); !home.empty()) return fs::path(home) / ".config" / "Starloom";
#endif
  std::error_code ec;
  return fs::temp_directory_path(ec) / "Starloom";
}

fs::path Path() { return Dir() / "config.json"; }

fs::path defaultDownloadDir() {
#ifdef _WIN32
  const char* homeVar = "USERPROFILE";
#else
  const char* homeVar = "HOME";
#endif
  if (auto home = env(homeVar); !home.empty()) {
    std::error_code ec;
    fs::path p = base::pathFromUTF8(home) / "Downloads";
    if (fs::exists(p, ec)) return p;
  }
  return Dir() / "downloads";
}

Result<ProxyAddress> ParseProxy(std::string_view text) {
  std::string s = base::trimmed(text);
  if (s.empty()) return fail("代理地址不能为空");
  if (s.find("://") == std::string::npos) s = "http://" + s;

  net::CurlURL u;
  CURLUcode rc = u.set(CURLUPART_URL, s, CURLU_NON_SUPPORT_SCHEME);
  auto part = [&](CURLUPart p) { return u.get(p); };
  std::string scheme = base::toLowerASCII(s.substr(0, s.find("://")));
  if (rc == CURLUE_NO_HOST || (rc == CURLUE_OK && part(CURLUPART_HOST).empty()) ||
      (rc != CURLUE_OK && s.size() == scheme.size() + 3)) {
    if (scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h")
      return fail("代理地址缺少主机与端口");
  }
  if (rc != CURLUE_OK) {
    return fail(base::wrap("代理地址无效", base::Error{curl_url_strerror(rc)}));
  }
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return fail(fmt::format("不支持的代理协议 {}（可用 http/https/socks5）", base::quote(scheme)));
  ProxyAddress a;
  a.scheme = scheme;
  a.host = part(CURLUPART_HOST);
  a.port = part(CURLUPART_PORT);
  if (a.host.empty()) return fail("代理地址缺少主机与端口");
  // A proxy is a host and a port: anything after them ("htp:/127.0.0.1:7890" reads as host
  // "htp" with a path) means the address was mistyped.
  std::string path = part(CURLUPART_PATH);
  if ((!path.empty() && path != "/") || !part(CURLUPART_QUERY).empty() || !part(CURLUPART_FRAGMENT).empty()) {
    return fail("代理地址格式不对，应为 协议://主机:端口，如 http://127.0.0.1:7890");
  }
  if (a.port == "0") return fail("代理端口需在 1-65535 之间");
  // The host comes back decoded; one that still holds "%" ("%3%3128" reads "%3128") would
  // name another host, or none, when the address is read again.
  if (a.host.find('%') != std::string::npos) {
    return fail(base::wrap("代理地址无效", base::Error{curl_url_strerror(CURLUE_BAD_HOSTNAME)}));
  }
  std::string userinfo = part(CURLUPART_USER);
  std::string password = part(CURLUPART_PASSWORD);
  a.url = scheme + "://";
  if (!userinfo.empty()) a.url += userinfo + (password.empty() ? "" : ":" + password) + "@";
  a.url += a.host;
  if (!a.port.empty()) a.url += ":" + a.port;
  // Whatever else decoding changed, the address handed on must parse.
  if (CURLUcode rc2 = net::CurlURL().set(CURLUPART_URL, a.url, CURLU_NON_SUPPORT_SCHEME); rc2 != CURLUE_OK) {
    return fail(base::wrap("代理地址无效", base::Error{curl_url_strerror(rc2)}));
  }
  return a;
}

std::string MaskToken(std::string_view token) {
  std::string_view t = base::trimSpace(token);
  if (t.empty()) return "";
  if (t.size() > 8) return std::string(t.substr(0, 4)) + "****" + std::string(t.substr(t.size() - 4));
  return "****";
}

Config Config::Defaults() {
  Config c;
  c.DownloadDir = base::pathToUTF8(defaultDownloadDir());
  return c;
}

void Config::normalize() {
  if (std::string base = base::trimmed(env("SLM_API_BASE")); !base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    APIBase = base;
  }
  if (ProxyMode != ProxyNone && ProxyMode != ProxyCustom && ProxyMode != ProxySystem) ProxyMode = ProxySystem;
  Concurrency = concurrencyOrDefault(Concurrency);
  RecentCount = recentOrDefault(RecentCount);
  if (base::trimSpace(DownloadDir).empty()) DownloadDir = base::pathToUTF8(defaultDownloadDir());
  Token = base::trimmed(Token);
  ProxyURL = base::trimmed(ProxyURL);
  TranslateEngine = base::toLowerASCII(base::trimSpace(TranslateEngine));
  if (TranslateEngine != "browser") TranslateEngine = "ai";
  AIBaseURL = base::trimmed(AIBaseURL);
  AIKey = base::trimmed(AIKey);
  AIModel = base::trimmed(AIModel);
  if (AIModel.empty()) AIModel = DefaultModel;
  if (!validAutoRefreshHours(AutoRefreshHours)) AutoRefreshHours = DefaultAutoRefreshHours;
}

Result<void> Config::Validate() const {
  if (Concurrency < MinConcurrency || Concurrency > MaxConcurrency)
    return fail(fmt::format("并发数需在 {}-{} 之间", MinConcurrency, MaxConcurrency));
  if (RecentCount < MinRecent || RecentCount > MaxRecent)
    return fail(fmt::format("最近版本数需在 {}-{} 之间", MinRecent, MaxRecent));
  if (ProxyMode == ProxyCustom) {
    if (auto p = ParseProxy(ProxyURL); !p) return fail(p.error());
  }
  if (!validAutoRefreshHours(AutoRefreshHours)) return fail("自动检查间隔需为 0、1、3、6、12 或 24 小时");
  return {};
}

std::string Config::EffectiveAIBaseURL() const {
  std::string u = base::trimmed(AIBaseURL);
  return u.empty() ? DefaultBaseURL : u;
}
std::string Config::EffectiveAIKey() const { return base::trimmed(AIKey); }
bool Config::HasAIKey() const { return !EffectiveAIKey().empty(); }

void to_json(nlohmann::ordered_json& j, const Config& c) {
  j = nlohmann::ordered_json{
      {"token", c.Token},
      {"user", c.User},
      {"proxyMode", c.ProxyMode},
      {"proxyUrl", c.ProxyURL},
      {"downloadDir", c.DownloadDir},
      {"concurrency", c.Concurrency},
      {"recentCount", c.RecentCount},
      {"hideOwned", c.HideOwned},
      {"translateEngine", c.TranslateEngine},
      {"aiBaseUrl", c.AIBaseURL},
      {"aiKey", c.AIKey},
      {"aiModel", c.AIModel},
      {"autoRefreshHours", c.AutoRefreshHours},
      {"notify", c.Notify},
      {"includePrereleases", c.IncludePrereleases},
  };
}

void from_json(const nlohmann::json& j, Config& c) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "配置文件顶层必须是对象", &j);
  using base::readField;
  readField(j, "token", c.Token);
  readField(j, "user", c.User);
  readField(j, "proxyMode", c.ProxyMode);
  readField(j, "proxyUrl", c.ProxyURL);
  readField(j, "downloadDir", c.DownloadDir);
  readField(j, "concurrency", c.Concurrency);
  readField(j, "recentCount", c.RecentCount);
  readField(j, "hideOwned", c.HideOwned);
  readField(j, "translateEngine", c.TranslateEngine);
  readField(j, "aiBaseUrl", c.AIBaseURL);
  readField(j, "aiKey", c.AIKey);
  readField(j, "aiModel", c.AIModel);
  readField(j, "autoRefreshHours", c.AutoRefreshHours);
  readField(j, "notify", c.Notify);
  readField(j, "includePrereleases", c.IncludePrereleases);
}

Result<Config> LoadFrom(const fs::path& path) {
  auto text = base::readFile(path);
  if (!text) {
    if (base::is(text.error(), base::ErrNoFile)) return Config::Defaults();
    return fail(base::wrap("读取配置失败", text.error()));
  }
  return Decode(*text);
}

Result<Config> Decode(std::string_view text) {
  Config c = Config::Defaults();
  try {
    from_json(nlohmann::json::parse(text), c);
  } catch (const std::exception& e) {
    return fail(base::wrap("解析配置失败", base::Error{e.what()}));
  }
  c.normalize();
  return c;
}

Result<Config> Load() { return LoadFrom(Path()); }

Result<void> SaveTo(Config c, const fs::path& path) {
  c.normalize();
  if (auto r = base::makeDirs(path.parent_path(), fs::perms::owner_all); !r)
    return fail(base::wrap("创建配置目录失败", r.error()));
  std::string data;
  try {
    nlohmann::ordered_json j = c;
    data = j.dump(2);
  } catch (const std::exception& e) {
    return fail(base::wrap("序列化配置失败", base::Error{e.what()}));
  }
  if (auto r = base::writeFileAtomic(path, data, 0600); !r) {
    const auto* stage = base::as<base::AtomicStage>(r.error());
    bool renaming = stage && *stage == base::AtomicStage::Rename;
    return fail(base::wrap(renaming ? "保存配置失败" : "写入配置失败", r.error()));
  }
  return {};
}

}  // namespace starloom::config
