// Request bodies decoded by the endpoints: readJSON into each request record never fails other
// than with an error value, and what it accepts the rules behind the endpoint handle within
// their contracts: an admitted download link is an https link to an admitted host that passes
// again unchanged, a saved file name cannot leave the download folder, a link handed to the
// desktop is http(s), and the keep marker keeps the saved secret.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "base/strings.h"
#include "config/config.h"
#include "download/downloader.h"
#include "github/client.h"
#include "github/platforms.h"
#include "net/url.h"
#include "server/requests.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/settings.h"

using namespace starloom;

namespace {

bool admittedDownloadHost(std::string_view host) {
  return host == "github.com" || host == "api.github.com" || host == "codeload.github.com" ||
         host == "objects.githubusercontent.com" || host.ends_with(".githubusercontent.com");
}

void checkDownloadLink(const std::string& url) {
  auto [link, allowed] = server::safeDownloadURL(url);
  if (!allowed) return;
  if (!link.starts_with("https://")) __builtin_trap();
  for (char ch : link) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) __builtin_trap();
  }
  // The address that is fetched names the host that was admitted.
  auto parts = net::parseURL(link);
  if (!parts || parts->scheme != "https" || !admittedDownloadHost(base::toLowerASCII(parts->host))) __builtin_trap();
  // The token goes to links below the REST API host only.
  if (link.starts_with(std::string(download::DefaultAPIBase) + "/") && parts->host != "api.github.com") __builtin_trap();
  auto again = server::safeDownloadURL(link);
  if (!again.second || again.first != link) __builtin_trap();
}

// A name the downloader saves under: one plain element of the download folder.
void checkFileName(std::string_view raw) {
  std::string name = download::SanitizeFileName(raw);
  if (name.empty()) return;  // the fallback name is used
  if (name == "." || name == "..") __builtin_trap();
  if (name.front() == '.' || name.front() == ' ' || name.back() == '.' || name.back() == ' ') __builtin_trap();
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos) __builtin_trap();
  }
}

// A repository named by the page (read mark, releases and README queries) becomes two path
// segments of a REST address: neither can add a segment, a query or a fragment.
void checkRepoPath(std::string_view repo) {
  auto on = github::splitFullName(repo);
  if (!on) return;
  for (const std::string& part : {on->first, on->second}) {
    std::string seg = net::escapePathSegment(part);
    for (size_t i = 0; i < seg.size(); ++i) {
      char ch = seg[i];
      bool plain = std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
      if (ch == '%' && i + 2 < seg.size() && std::isxdigit(static_cast<unsigned char>(seg[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(seg[i + 2]))) {
        i += 2;
        continue;
      }
      if (!plain) __builtin_trap();
    }
  }
}

config::Config savedWithSecrets() {
  config::Config c = config::Config::Defaults();
  c.Token = "saved-token";
  c.AIKey = "saved-key";
  c.AIBaseURL = "https://saved.example/v1";
  return c;
}

// The keep marker, sent exactly, keeps the saved secret.
void checkKept(std::string_view sent, const std::string& got, const std::string& saved) {
  if (sent == server::KeepMarker && got != saved) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httplib::Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  {
    nlohmann::json any;
    (void)server::readJSON(req, any);
  }
  {
    server::refreshRequest r;
    (void)server::readJSON(req, r);
  }
  {
    server::readRequest r;
    if (server::readJSON(req, r)) checkRepoPath(r.repo);
  }
  {
    server::unreadRequest r;
    if (server::readJSON(req, r)) {
      for (const auto& m : r.marks) checkRepoPath(m.repo);
    }
  }
  // The same bytes as the target of GET /api/releases or /api/readme.
  checkRepoPath(base::trimmed(server::queryParam(req.body, "repo")));
  {
    server::IDRequest r;
    (void)server::readJSON(req, r);
  }
  {
    server::translateRequest r;
    if (server::readJSON(req, r)) (void)base::trimmed(r.text);
  }
  {
    server::DownloadRequest r;
    if (server::readJSON(req, r)) {
      if (!r.url.empty()) {
        checkDownloadLink(r.url);
        checkFileName(r.name.empty() ? server::downloadURLFileName(base::trimmed(r.url)) : r.name);
      }
      checkFileName(r.asset);
      (void)github::IsPlatform(r.platform);
    }
  }
  {
    server::openRequest r;
    if (server::readJSON(req, r)) {
      for (std::string_view home : {server::homeURL(), std::string_view("https://starloom.example/home")}) {
        auto u = server::safeExternalURL(r.url, home);
        if (u && !u->starts_with("https://") && !u->starts_with("http://")) __builtin_trap();
      }
    }
  }
  {
    server::aiRequest r;
    if (server::readJSON(req, r)) {
      const config::Config saved = savedWithSecrets();
      config::Config c = server::overlayAI(saved, r.aiBaseUrl, r.aiKey, r.aiModel);
      checkKept(r.aiKey, c.AIKey, saved.AIKey);
      checkKept(r.aiBaseUrl, c.AIBaseURL, saved.AIBaseURL);
      (void)server::translatorSignature(c);
    }
  }
  {
    server::configPayload p;
    if (server::readJSON(req, p)) {
      auto saved = server::applyConfigSave(config::Config::Defaults(), p);
      if (saved && !saved->Validate()) __builtin_trap();
      const config::Config secrets = savedWithSecrets();
      if (auto over = server::applyConfigSave(secrets, p)) {
        checkKept(p.Token, over->Token, secrets.Token);
        checkKept(p.AIKey, over->AIKey, secrets.AIKey);
        checkKept(p.AIBaseURL, over->AIBaseURL, secrets.AIBaseURL);
      }
      checkKept(p.Token, server::applyTestOverlay(secrets, p).Token, secrets.Token);
    }
  }
  return 0;
}
