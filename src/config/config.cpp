#include "config/config.h"


#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/paths.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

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

  base::CurlURL u;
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
  if (CURLUcode rc2 = base::CurlURL().set(CURLUPART_URL, a.url, CURLU_NON_SUPPORT_SCHEME); rc2 != CURLUE_OK) {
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

std::string MirrorProblem(std::string_view mirror) {
  std::string m = base::trimmed(mirror);
  if (m.empty()) return "";
  // Where the mirror's own address points, and where it points once a file's address is put
  // in: both must name the same host, so no file address can move the request elsewhere.
  std::string own = m;
  if (auto at = own.find("{url}"); at != std::string::npos) own.erase(at, 5);
  base::CurlURL a, b;
  if (a.set(CURLUPART_URL, own, 0) != CURLUE_OK ||
      b.set(CURLUPART_URL, MirrorURL(m, "https://github.com/o/r/releases/download/v1/f.zip"), 0) != CURLUE_OK) {
    return "下载加速地址无效";
  }
  std::string scheme = base::toLowerASCII(a.get(CURLUPART_SCHEME));
  std::string host = a.get(CURLUPART_HOST);
  if (host.empty()) return "下载加速地址缺少主机";
  if (b.get(CURLUPART_HOST) != host || b.get(CURLUPART_PORT) != a.get(CURLUPART_PORT)) return "下载加速地址无效";
  if (scheme == "https" || (scheme == "http" && base::isLoopbackHost(host))) return "";
  return "下载加速地址必须以 https:// 开头";
}

std::string MirrorURL(std::string_view mirror, std::string_view url) {
  std::string m = base::trimmed(mirror);
  if (auto at = m.find("{url}"); at != std::string::npos) return m.replace(at, 5, url);
  if (!m.ends_with('/')) m += '/';
  return m + std::string(url);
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
  DownloadConnections = connectionsOrDefault(DownloadConnections);
  if (base::trimSpace(DownloadDir).empty()) DownloadDir = base::pathToUTF8(defaultDownloadDir());
  Token = base::trimmed(Token);
  ProxyURL = base::trimmed(ProxyURL);
  TranslateEngine = base::toLowerASCII(base::trimSpace(TranslateEngine));
  if (TranslateEngine != "browser") TranslateEngine = "ai";
  AIBaseURL = base::trimmed(AIBaseURL);
  AIKey = base::trimmed(AIKey);
  AIModel = base::trimmed(AIModel);
  DownloadMirror = base::trimmed(DownloadMirror);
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
  if (std::string why = MirrorProblem(DownloadMirror); !why.empty()) return fail(why);
  if (DownloadConnections < MinConnections || DownloadConnections > MaxConnections)
    return fail(fmt::format("下载连接数需在 {}-{} 之间", MinConnections, MaxConnections));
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
      {"runInBackground", c.RunInBackground},
      {"startAtLogin", c.StartAtLogin},
      {"downloadMirror", c.DownloadMirror},
      {"downloadConnections", c.DownloadConnections},
  };
}

namespace {

// The stored keys and their fields, once for the reader.
template <class F>
void storedFields(Config& c, F&& visit) {
  visit("token", c.Token);
  visit("user", c.User);
  visit("proxyMode", c.ProxyMode);
  visit("proxyUrl", c.ProxyURL);
  visit("downloadDir", c.DownloadDir);
  visit("concurrency", c.Concurrency);
  visit("recentCount", c.RecentCount);
  visit("hideOwned", c.HideOwned);
  visit("translateEngine", c.TranslateEngine);
  visit("aiBaseUrl", c.AIBaseURL);
  visit("aiKey", c.AIKey);
  visit("aiModel", c.AIModel);
  visit("autoRefreshHours", c.AutoRefreshHours);
  visit("notify", c.Notify);
  visit("includePrereleases", c.IncludePrereleases);
  visit("runInBackground", c.RunInBackground);
  visit("startAtLogin", c.StartAtLogin);
  visit("downloadMirror", c.DownloadMirror);
  visit("downloadConnections", c.DownloadConnections);
}

// The index after the JSON string that starts at text[i] ('"'); npos when it never ends.
size_t stringEnd(std::string_view text, size_t i) {
  for (size_t k = i + 1; k < text.size(); ++k) {
    if (text[k] == '\\') ++k;
    else if (text[k] == '"') return k + 1;
  }
  return std::string_view::npos;
}

// The "key": value pairs of a flat object that no longer parses as a whole: each string
// followed by ":" and a value that parses on its own. A string that never ends ends the scan
// (everything after it is inside it).
nlohmann::json scanPairs(std::string_view text) {
  nlohmann::json out = nlohmann::json::object();
  auto skipSpace = [&](size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    return i;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    size_t keyEnd = stringEnd(text, i);
    if (keyEnd == std::string_view::npos) break;
    std::string_view keyText = text.substr(i, keyEnd - i);
    i = skipSpace(keyEnd);
    if (i >= text.size() || text[i] != ':') continue;
    i = skipSpace(i + 1);
    size_t valueEnd = i;
    if (i < text.size() && text[i] == '"') {
      valueEnd = stringEnd(text, i);
      if (valueEnd == std::string_view::npos) break;
    } else {
      while (valueEnd < text.size() && (std::isalnum(static_cast<unsigned char>(text[valueEnd])) ||
                                        text[valueEnd] == '-' || text[valueEnd] == '+' || text[valueEnd] == '.')) {
        ++valueEnd;
      }
    }
    if (valueEnd == i) continue;
    try {
      out[nlohmann::json::parse(keyText).get<std::string>()] = nlohmann::json::parse(text.substr(i, valueEnd - i));
    } catch (const std::exception&) {
      // not a pair after all
    }
    i = valueEnd;
  }
  return out;
}

// The password of a proxy address as written ("user:pass@host"), "" when none.
std::string proxyPassword(std::string_view url) {
  std::string_view rest = base::trimSpace(url);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view userinfo = rest.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return "";
  return std::string(userinfo.substr(colon + 1));
}

}  // namespace

void from_json(const nlohmann::json& j, Config& c) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "配置文件顶层必须是对象", &j);
  storedFields(c, [&](const char* key, auto& field) { base::readField(j, key, field); });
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
  Salvaged s = Salvage(text);
  if (!s.problem.empty()) return fail(base::wrap("解析配置失败", base::Error{s.problem}));
  return s.config;
}

Salvaged Salvage(std::string_view text) {
  Salvaged out{Config::Defaults(), ""};
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
    if (!doc.is_object()) {
      out.problem = "配置文件顶层必须是对象";
      doc = nlohmann::json::object();
    }
  } catch (const std::exception& e) {
    out.problem = base::jsonErrorText(e);
    doc = scanPairs(text);
  }
  std::vector<std::string> wrong;
  storedFields(out.config, [&](const char* key, auto& field) {
    try {
      base::readField(doc, key, field);
    } catch (const std::exception&) {
      wrong.push_back(key);
    }
  });
  if (!wrong.empty()) {
    std::string names;
    for (const auto& k : wrong) names += (names.empty() ? "" : "、") + k;
    out.problem += (out.problem.empty() ? "" : "；") + std::string("类型不对的字段已用默认值: ") + names;
  }
  out.config.normalize();
  return out;
}

Result<Recovered> LoadRecovering(const fs::path& path) {
  auto text = base::readFile(path);
  if (!text) {
    if (base::is(text.error(), base::ErrNoFile)) return Recovered{Config::Defaults(), "", ""};
    return fail(base::wrap("读取配置失败", text.error()));
  }
  Salvaged s = Salvage(*text);
  Recovered out{std::move(s.config), std::move(s.problem), ""};
  if (out.problem.empty()) return out;
  // The damaged file stays in place until its copy exists.
  if (auto copy = base::copyAside(path, *text)) {
    out.backup = base::pathToUTF8(copy->filename());
    (void)SaveTo(out.config, path);
  }
  return out;
}

std::vector<std::string> Secrets(const Config& c) {
  std::vector<std::string> out{c.Token, c.AIKey};
  auto addProxy = [&](std::string_view url) {
    std::string pass = proxyPassword(url);
    if (pass.empty()) return;
    out.push_back(base::percentDecode(pass));
    if (out.back() != pass) out.push_back(pass);
  };
  addProxy(c.ProxyURL);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    addProxy(env(name));
  }
  return out;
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
