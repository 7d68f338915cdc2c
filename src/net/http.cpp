#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/per_thread.h"
#include "base/strings.h"
#include "net/transport.h"
#include "base/url.h"

namespace starloom::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kExpectContinueMs = 2000;
constexpr long kIdleConnSeconds = 90;
constexpr long kMaxRedirects = 10;
// Idle connections kept by one thread's cache. Caches are per thread, so this is also the
// per-host bound within a thread.
constexpr long kMaxIdlePerThread = 16;
// Longest sleep in curl_multi_poll; cancellation wakes it earlier.
constexpr auto kPollSlice = std::chrono::milliseconds(1000);

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One multi handle per thread: its connection cache keeps that thread's connections alive
// between requests. Held by shared_ptr so a cancel callback racing with thread exit stays safe.
// The thread also keeps one easy handle for reuse: creating one per request costs large
// allocations (and malloc consolidation) that showed up as a tenth of a busy refresh.
struct ThreadMulti {
  CURLM* multi = nullptr;
  CURL* spare = nullptr;
  ThreadMulti() {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdlePerThread);
  }
  ~ThreadMulti() {
    if (spare) curl_easy_cleanup(spare);
    curl_multi_cleanup(multi);
  }
};

// Hands out the thread's spare easy handle (reset) or a new one when it is in use, e.g. by a
// request made from inside another request's callback.
struct EasyLease {
  ThreadMulti& owner;
  CURL* easy = nullptr;
  explicit EasyLease(ThreadMulti& tm) : owner(tm) {
    if (owner.spare) {
      easy = std::exchange(owner.spare, nullptr);
      curl_easy_reset(easy);
    } else {
      easy = curl_easy_init();
    }
  }
  ~EasyLease() {
    if (!easy) return;
    // Options may point at this request's buffers, and the share handle belongs to a client
    // that may be gone by the next request (a reset keeps it): drop both before the handle waits.
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    curl_easy_reset(easy);
    if (!owner.spare) owner.spare = easy;
    else curl_easy_cleanup(easy);
  }
  EasyLease(const EasyLease&) = delete;
  EasyLease& operator=(const EasyLease&) = delete;
};

struct ThreadMultiHolder {
  std::shared_ptr<ThreadMulti> multi = std::make_shared<ThreadMulti>();
};

std::shared_ptr<ThreadMulti> threadMulti() { return base::perThread<ThreadMultiHolder>().multi; }

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (std::string v = base::getEnv(name); !v.empty()) return v;
  }
  return "";
}

bool parseIPv4(std::string_view s, std::uint32_t& out) {
  std::uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t j = i;
    std::uint32_t octet = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) octet = octet * 10 + (s[j++] - '0');
    if (j == i || octet > 255) return false;
    v = (v << 8) | octet;
    ++parts;
    i = j;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  out = v;
  return true;
}

// NO_PROXY in libcurl's manner: "*" matches everything; a name matches itself and its
// subdomains (a leading dot is ignored); an IPv4 entry may carry a "/bits" mask.
bool noProxyMatches(std::string_view noProxy, std::string_view host) {
  std::string h = base::toLowerASCII(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  for (const std::string& raw : base::split(noProxy, ',')) {
    std::string e = base::toLowerASCII(base::trimSpace(raw));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (e.front() == '[') {  // [::1] or [::1]:port
      auto close = e.find(']');
      if (close != std::string::npos) e = e.substr(1, close - 1);
    } else if (std::count(e.begin(), e.end(), ':') == 1) {
      e = e.substr(0, e.find(':'));  // host:port; the port is not compared
    }
    if (auto slash = e.find('/'); slash != std::string::npos) {
      std::uint32_t net = 0, addr = 0;
      int bits = std::atoi(e.c_str() + slash + 1);
      if (parseIPv4(e.substr(0, slash), net) && parseIPv4(h, addr) && bits >= 0 && bits <= 32) {
        std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
        if ((net & mask) == (addr & mask)) return true;
      }
      continue;
    }
    if (e.front() == '.') e.erase(0, 1);
    if (!e.empty() && e.back() == '.') e.pop_back();
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.'))
      return true;
  }
  return false;
}

// libcurl's plain "socks5" resolves names locally; the proxy must resolve them.
std::string remoteResolving(std::string proxy) {
  std::string lower = base::toLowerASCII(proxy.substr(0, 9));
  if (lower == "socks5://") proxy = "socks5h://" + proxy.substr(9);
  return proxy;
}

std::string goMethod(std::string_view method) {
  std::string m = base::toLowerASCII(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// State of one transfer, shared with the libcurl callbacks.
struct Transfer {
  const Request* req = nullptr;
  Response resp;

  // Header block being received (a redirect or interim reply may come before the final one).
  int blockStatus = 0;
  std::vector<Header> block;
  bool final = false;          // the final reply's headers are complete
  bool stoppedAtHeaders = false;
  bool dataAborted = false;
  bool askedCompression = false;
  std::size_t received = 0;    // body bytes of the final reply, decoded
  bool tooLarge = false;       // received passed Request::bodyLimit
  Clock::time_point lastByteAt;  // the final reply's headers or its latest body bytes

  // Stage timers, driven by the debug callback.
  bool awaitingHeaders = false;
  Clock::time_point sentAt;
  bool connHasHTTP = false;    // the current connection already carried HTTP traffic
  bool inHandshake = false;
  Clock::time_point handshakeAt;
};

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  try {
    if (line.starts_with("HTTP/")) {
      t->awaitingHeaders = false;
      t->block.clear();
      t->blockStatus = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) t->blockStatus = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return len;
    }
    if (t->final) return len;  // trailers
    std::string_view trimmedLine = base::trimSpace(line);
    if (trimmedLine.empty()) {
      if (t->blockStatus < 200) return len;  // interim reply
      bool redirect = isFollowedRedirect(t->blockStatus) &&
                      std::any_of(t->block.begin(), t->block.end(), [](const Header& h) { return h.name == "location"; });
      if (redirect) return len;
      t->final = true;
      t->lastByteAt = Clock::now();
      t->resp.status = t->blockStatus;
      t->resp.headers = std::move(t->block);
      if (t->askedCompression) {
        // The body is handed over decoded; its encoded size would mislead.
        bool encoded = std::any_of(t->resp.headers.begin(), t->resp.headers.end(),
                                   [](const Header& h) { return h.name == "content-encoding"; });
        if (encoded) {
          std::erase_if(t->resp.headers, [](const Header& h) {
            return h.name == "content-encoding" || h.name == "content-length";
          });
        }
      }
      if (t->req->onHeaders && !t->req->onHeaders(t->resp)) {
        t->stoppedAtHeaders = true;
        return 0;
      }
      return len;
    }
    auto colon = trimmedLine.find(':');
    if (colon == std::string_view::npos) return len;
    t->block.push_back(Header{base::toLowerASCII(base::trimSpace(trimmedLine.substr(0, colon))),
                              std::string(base::trimSpace(trimmedLine.substr(colon + 1)))});
    return len;
  } catch (...) {
    t->dataAborted = true;
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->final) return len;  // body of a redirect that is being followed
  try {
    std::string_view chunk(data, len);
    t->received += len;
    if (len > 0) t->lastByteAt = Clock::now();
    if (t->req->bodyLimit > 0 && t->received > t->req->bodyLimit) {
      t->tooLarge = true;
      return 0;
    }
    if (t->req->onData) {
      if (!t->req->onData(chunk)) {
        t->dataAborted = true;
        return 0;
      }
      return len;
    }
    std::size_t limit = t->req->maxBody;
    if (limit > 0 && t->resp.body.size() + len > limit) {
      t->resp.body.append(chunk.substr(0, limit - t->resp.body.size()));
      t->resp.truncated = true;
      return 0;
    }
    t->resp.body.append(chunk);
    return len;
  } catch (...) {
    t->dataAborted = true;
    return 0;
  }
}

int onDebug(CURL*, curl_infotype type, char*, size_t, void* user) {
  auto* t = static_cast<Transfer*>(user);
  switch (type) {
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_OUT:
      t->sentAt = Clock::now();
      t->awaitingHeaders = true;
      t->connHasHTTP = true;
      t->inHandshake = false;
      break;
    case CURLINFO_HEADER_IN:
      t->awaitingHeaders = false;
      t->connHasHTTP = true;
      t->inHandshake = false;
      break;
    case CURLINFO_SSL_DATA_OUT:
    case CURLINFO_SSL_DATA_IN:
      // Handshake messages on a fresh connection; later TLS messages (tickets) do not count.
      if (!t->connHasHTTP && !t->inHandshake) {
        t->inHandshake = true;
        t->handshakeAt = Clock::now();
      }
      break;
    default:
      break;
  }
  return 0;
}

int onSocket(void* user, curl_socket_t, curlsocktype) {
  auto* t = static_cast<Transfer*>(user);
  t->connHasHTTP = false;
  t->inHandshake = false;
  return CURL_SOCKOPT_OK;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& s) {
    if (curl_slist* next = curl_slist_append(list, s.c_str())) list = next;
  }
};

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (base::equalFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

std::string proxyFor(const ClientOptions& opts, std::string_view url) {
  if (opts.proxyMode == "none") return "";
  if (opts.proxyMode == "custom") return opts.proxyUrl.empty() ? "" : remoteResolving(opts.proxyUrl);
  auto parts = base::parseURL(url);
  if (!parts || base::isLoopbackHost(parts->host)) return "";
  std::string proxy = parts->scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy")
                                                : envAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (noProxyMatches(envAny("NO_PROXY", "no_proxy"), parts->host)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return remoteResolving(proxy);
}

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Impl() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() { curl_share_cleanup(share); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(ClientOptions opts) : opts_(std::move(opts)) {
  globalInit();
  impl_ = std::make_unique<Impl>();
}

namespace {
TransportError::Kind transportKind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return TransportError::Proxy;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return TransportError::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return TransportError::TLS;
    default:
      return TransportError::Other;
  }
}
}  // namespace

HttpClient::~HttpClient() = default;

namespace {
const char bodyTooLargeTag = 0;
const char idleTag = 0;
}  // namespace

const base::Error ErrBodyTooLarge = base::makeSentinel("响应内容超过上限", &bodyTooLargeTag);
const base::Error ErrIdle = base::makeSentinel("连接长时间没有收到数据", &idleTag);

namespace {

// Everything the easy handle needs for one request; the header list must outlive the transfer.
void configure(CURL* easy, Transfer& t, char* errbuf, CURLSH* share, const ClientOptions& opts, SList& headers) {
  const Request& req = *t.req;
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A custom Authorization header is kept from any other host (subdomains included).
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // A streamed body is usually a large file: fewer, larger reads from the socket.
  if (req.onData) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &onDebug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &onSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // The proxy is always set explicitly ("" = direct) so libcurl never reads the environment.
  std::string proxy = proxyFor(opts, req.url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");

  std::string method = base::toLowerASCII(req.method);
  if (method.empty() || method == "get") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "head") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "post") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  bool hasEncoding = false, hasRange = false, hasContentType = false;
  for (const Header& h : req.headers) {
    if (base::equalFoldASCII(h.name, "accept-encoding")) hasEncoding = true;
    if (base::equalFoldASCII(h.name, "range")) hasRange = true;
    if (base::equalFoldASCII(h.name, "content-type")) hasContentType = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!method.empty() && method != "get" && method != "head" && !hasContentType) headers.add("Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  if (!hasEncoding && !hasRange && method != "head") {
    t.askedCompression = true;
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  }
}

// Drives the transfer until libcurl is done with it or something stops it early: the caller's
// context, the client's overall limit, or a stage that waited too long. Returns why it stopped
// early, if it did.
std::optional<base::Error> drive(CURLM* multi, const Transfer& t, const base::Ctx& ctx, const ClientOptions& opts) {
  const auto start = Clock::now();
  const auto headerWait = opts.headerTimeout;
  const auto handshakeWait = opts.handshakeTimeout;
  const auto idleWait = t.req->idleTimeout;
  std::optional<Clock::time_point> clientDeadline;
  if (opts.timeout.count() > 0) clientDeadline = start + opts.timeout;

  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return base::Error{curl_multi_strerror(mc)};
    if (running == 0) return std::nullopt;
    auto now = Clock::now();
    if (ctx) {
      if (auto e = ctx->err()) return *e;
    }
    if (clientDeadline && now >= *clientDeadline) return base::DeadlineExceeded;
    if (t.awaitingHeaders && headerWait.count() > 0 && now - t.sentAt >= headerWait) {
      return base::Error{"等待响应头超时"};
    }
    if (t.inHandshake && handshakeWait.count() > 0 && now - t.handshakeAt >= handshakeWait) {
      return base::Error{"TLS 握手超时"};
    }
    const bool watchIdle = t.final && idleWait.count() > 0;
    if (watchIdle && now - t.lastByteAt >= idleWait) return ErrIdle;
    auto wake = now + kPollSlice;
    if (clientDeadline) wake = std::min(wake, *clientDeadline);
    if (ctx && ctx->deadline()) wake = std::min(wake, *ctx->deadline());
    if (t.awaitingHeaders && headerWait.count() > 0) wake = std::min(wake, t.sentAt + headerWait);
    if (t.inHandshake && handshakeWait.count() > 0) wake = std::min(wake, t.handshakeAt + handshakeWait);
    if (watchIdle) wake = std::min(wake, t.lastByteAt + idleWait);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(ms, 0, 1000)), nullptr);
  }
}

}  // namespace

base::Result<Response> HttpClient::Do(const base::Ctx& ctx, const Request& req) {
  const std::string prefix = fmt::format("{} {}", goMethod(req.method), base::quote(req.url));
  auto failWith = [&](base::Error cause) { return base::fail(base::wrap(prefix, std::move(cause))); };

  if (ctx) {
    if (auto e = ctx->err()) return failWith(*e);
  }
  auto parts = base::parseURL(req.url);
  if (!parts) return base::fail(parts.error());
  if (parts->scheme != "http" && parts->scheme != "https") {
    return failWith(base::Error{"不支持的协议 " + base::quote(parts->scheme)});
  }

  auto tm = threadMulti();
  CURLM* multi = tm->multi;
  EasyLease lease(*tm);
  CURL* easy = lease.easy;
  if (!easy) return failWith(base::Error{"无法创建请求"});

  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
  configure(easy, t, errbuf, impl_->share, opts_, headers);

  base::Context::CallbackId hook = 0;
  if (ctx) {
    hook = ctx->onCancel([tm] { curl_multi_wakeup(tm->multi); });
  }
  curl_multi_add_handle(multi, easy);
  std::optional<base::Error> stopCause = drive(multi, t, ctx, opts_);

  CURLcode rc = CURLE_OK;
  if (!stopCause) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
    }
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) t.resp.url = effective;
  curl_multi_remove_handle(multi, easy);
  if (ctx) ctx->removeCallback(hook);

  if (stopCause) return failWith(std::move(*stopCause));
  if (rc != CURLE_OK) {
    if (rc == CURLE_WRITE_ERROR && (t.stoppedAtHeaders || t.resp.truncated) && !t.dataAborted) {
      if (t.stoppedAtHeaders) t.resp.body.clear();
      return std::move(t.resp);
    }
    if (t.tooLarge) return failWith(ErrBodyTooLarge);
    if (t.dataAborted) return failWith(base::Error{"接收数据被中止"});
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != 0) text = errbuf;
    return failWith(base::withDetail(std::move(text), TransportError{transportKind(rc)}));
  }
  if (!t.final) {
    // No reply completed its headers in a way we recognised (e.g. an unfollowed 3xx).
    t.resp.status = t.blockStatus;
    t.resp.headers = std::move(t.block);
    if (req.onHeaders && !req.onHeaders(t.resp)) t.resp.body.clear();
  }
  return std::move(t.resp);
}

}  // namespace starloom::net
