#include "server/server.h"


#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "github/assets.h"
#include "server/csp.h"
#include "server/routes.h"
#include "server/web_files.h"

namespace starloom::server {

namespace {

// Splits "host:port" like a URL authority: "[v6]:port", "name:port"; false when there is no
// port or the text is not of that form.
bool splitHostPort(std::string_view hp, std::string_view& host) {
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    host = hp.substr(1, end - 1);
    return host.find_first_of("[]") == std::string_view::npos;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hp.substr(0, colon);
  return host.find(':') == std::string_view::npos && host.find_first_of("[]") == std::string_view::npos;
}

const WebFile* findWebFile(std::string_view name) {
  for (const auto& f : webFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Options withSettings(Options opt) {
  if (!opt.Settings) opt.Settings = std::make_shared<config::Settings>(config::Config::Defaults(), "");
  return opt;
}

}  // namespace

std::string_view Options::host() const {
  return HostPlatform.empty() ? github::HostPlatform() : std::string_view(HostPlatform);
}

Server::Server(Options opt) : opt_(withSettings(std::move(opt))) {
  addRoutes(*this);
}

Server::Route& Server::add(std::string path, Guard guard) {
  auto [it, fresh] = routes_.try_emplace(path);
  if (!fresh && it->second.guard != guard) throw std::logic_error("two guards for " + path);
  it->second.guard = guard;
  return it->second;
}

void Server::Any(std::string path, Guard guard, HandlerFn fn) { add(std::move(path), guard).any = std::move(fn); }

void Server::Get(std::string path, Guard guard, HandlerFn fn) { add(std::move(path), guard).get = std::move(fn); }

void Server::Post(std::string path, Guard guard, HandlerFn fn, BodyType type) {
  Route& r = add(std::move(path), guard);
  r.post = std::move(fn);
  r.postType = type;
}

void Server::MethodRefusal(const std::string& path, std::string text) { routes_.at(path).refusal = std::move(text); }

bool Server::Admit(const Request& req, Response& res) const {
  if (!hostGuard(req)) {
    writePlain(res, 403, "forbidden host");
    return false;
  }
  auto it = routes_.find(req.path);
  if (it != routes_.end() && it->second.guard == Guard::Token && !auth(req)) {
    writeError(res, 401, "会话令牌无效");
    return false;
  }
  return true;
}

void Server::Handler(const Request& req, Response& res) const {
  if (!Admit(req, res)) return;
  auto it = routes_.find(req.path);
  if (it == routes_.end()) {
    handleStatic(req, res);
    return;
  }
  const Route& r = it->second;
  if (r.any) return r.any(req, res);
  if (r.get && req.method == "GET") return r.get(req, res);
  if (r.post && req.method == "POST") {
    if (r.postType == BodyType::JSON && !isJSONContentType(req.get_header_value("Content-Type"))) {
      return writeError(res, 415, "仅支持 application/json");
    }
    return r.post(req, res);
  }
  if (!r.refusal.empty()) return writeError(res, 405, r.refusal);
  writeError(res, 405, r.get && r.post ? "仅支持 GET/POST" : r.post ? "仅支持 POST" : "仅支持 GET");
}

bool Server::auth(const Request& req) const {
  std::string presented = req.get_header_value("X-App-Token");
  if (presented.empty()) presented = queryParam(req.target, "t");
  const std::string& want = opt_.Token;
  if (want.empty()) return false;
  return base::equalConstantTime(presented, want);
}

void Server::Shutdown() { quit_->fire(); }

void Server::ShutdownAfter(std::chrono::milliseconds d) {
  std::thread([q = quit_, d] {
    std::this_thread::sleep_for(d);
    q->fire();
  }).detach();
}

Heartbeat::Heartbeat(Clock now) : clock_(std::move(now)), last_(this->now()), lastCheck_(last_.load()) {}

void Heartbeat::Touch() {
  last_ = now();
  seen_ = true;
}

bool Heartbeat::Expired(std::chrono::nanoseconds limit, std::chrono::nanoseconds longGap) {
  const std::int64_t t = now();
  const std::int64_t prev = lastCheck_.exchange(t);
  if (t - prev > longGap.count()) return false;
  if (!watch_ || !seen_) return false;
  return t - last_.load() > limit.count();
}

bool hostGuard(const Request& req) {
  std::string header = req.get_header_value("Host");
  std::string_view host = header;
  if (std::string_view h; splitHostPort(header, h)) host = h;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string name = base::toLowerASCII(host);
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

std::string queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (base::percentDecode(key, /*plusIsSpace=*/true) != name) continue;
    return eq == std::string_view::npos ? "" : base::percentDecode(pair.substr(eq + 1), /*plusIsSpace=*/true);
  }
  return "";
}

void writeJSONText(Response& res, int status, std::string body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  body += '\n';
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

void writeError(Response& res, int status, std::string_view msg) {
  writeJSON(res, status, nlohmann::ordered_json{{"ok", false}, {"error", msg}});
}

void writeOK(Response& res) { writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}}); }

void writePlain(Response& res, int status, std::string_view msg) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(msg) + "\n", "text/plain; charset=utf-8");
}

bool isJSONContentType(std::string_view header) {
  return base::equalFoldASCII(base::trimSpace(header.substr(0, header.find(';'))), "application/json");
}

base::Result<nlohmann::json> readJSONValue(const Request& req) {
  std::string_view body = req.body;
  if (body.size() > MaxBodyBytes) body = body.substr(0, MaxBodyBytes);
  if (base::trimSpace(body).empty()) return nlohmann::json();
  // A stream read takes the first value and leaves whatever follows it.
  std::istringstream in{std::string(body)};
  nlohmann::json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return base::fail(std::string(e.what()));
  }
  return j;
}

std::string contentTypeFor(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "application/javascript; charset=utf-8";
  if (ends(".ico")) return "image/x-icon";
  return "text/plain; charset=utf-8";
}

void handleStatic(const Request& req, Response& res) {
  std::string_view path = req.path;
  std::string_view name;
  if (path == "/" || path == "/index.html") name = "index.html";
  else if (path.size() > 1 && path.front() == '/' && path.find('/', 1) == std::string_view::npos) name = path.substr(1);
  const WebFile* f = name.empty() ? nullptr : findWebFile(name);
  if (f == nullptr) {
    // The page's own files must be there; anything else is simply unknown.
    if (name == "index.html" || name == "app.js" || name == "style.css" || name == "favicon.ico") {
      writePlain(res, 500, "资源缺失");
    } else {
      writePlain(res, 404, "404 page not found");
    }
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  if (f->name.ends_with(".html")) res.set_header("Content-Security-Policy", pagePolicy());
  res.set_content(std::string(f->data), contentTypeFor(f->name));
}

std::string humanSize(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  std::int64_t div = 1024;
  int exp = 0;
  while (n / div >= 1024 && exp < 3) {
    div *= 1024;
    exp++;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), "KMGT"[exp]);
}

}  // namespace starloom::server
