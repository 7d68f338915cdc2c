#include "server/events.h"

#include <algorithm>

#include "github/pacer.h"
#include "github/records.h"
#include "net/transport.h"
#include "translate/translate.h"

namespace starloom::server {

Event progressEvent(const manager::Progress& p) { return {"progress", nlohmann::json(p)}; }

Event stateChangedEvent(std::optional<std::uint64_t> stateVersion) {
  if (!stateVersion) return {"state-changed", std::nullopt};
  return {"state-changed", nlohmann::json{{"stateVersion", *stateVersion}}};
}

Event refreshDoneEvent(const manager::Summary& s, const github::RateInfo& rate, const std::string& user) {
  return {"refresh-done", nlohmann::json{{"summary", s}, {"rate", rate}, {"user", user}}};
}

Event refreshErrorEvent(const base::Error& e) {
  PageFailure f = pageFailure(e, Failure::ServiceCall);
  return {"error", nlohmann::json{{"message", f.text}, {"fix", f.fix}, {"detail", f.detail}}};
}

Event slowDownEvent(std::chrono::seconds wait) {
  const auto n = std::max<std::int64_t>(1, wait.count());
  return {"slow-down", nlohmann::json{{"seconds", n}, {"message", "GitHub 要求放慢请求，" + std::to_string(n) + " 秒后继续"}}};
}

Event downloadEvent(const download::Task& t) { return {"download", nlohmann::json(t)}; }

Event configChangedEvent(const nlohmann::ordered_json& view) { return {"config-changed", nlohmann::json(view)}; }

Event warningEvent(const std::string& text) { return {"warning", nlohmann::json{{"text", text}}}; }

namespace {

PageFailure translationFailure(const base::Error& e) {
  if (const auto* api = base::as<translate::APIError>(e)) {
    if (api->Status == 401 || api->Status == 403) {
      return {"翻译 Key 无效或无权限（" + std::to_string(api->Status) + "），请在设置中更换", "", e.text};
    }
    return {api->text(), "", e.text};
  }
  if (base::is(e, translate::ErrNoKey)) return {translate::ErrNoKey.text, "", e.text};
  if (base::is(e, base::DeadlineExceeded)) return {"翻译超时，请稍后重试", "", e.text};
  return {e.text, "", e.text};
}

}  // namespace

PageFailure pageFailure(const base::Error& e, Failure what) {
  if (what == Failure::Translation) return translationFailure(e);
  if (const auto* quota = base::as<github::RateLimitError>(e)) return {quota->Error(), "", e.text};
  if (const auto* slow = base::as<github::SecondaryLimitError>(e)) return {slow->Error(), "", e.text};
  if (base::is(e, github::ErrNotFound)) return {what == Failure::Check ? "未找到" : "接口不存在（404）", "", e.text};
  if (const auto* api = base::as<github::APIError>(e)) {
    if (api->Status == 401) return {"Token 无效或已过期（401）", "token", e.text};
    if (what == Failure::Check) return {api->Error(), "", e.text};
    if (api->Status == 403) return {"Token 权限不足（403），请检查 Token 的权限", "token", e.text};
    if (api->Status >= 500) {
      return {"GitHub 暂时出现故障（" + std::to_string(api->Status) + "），请稍后再试", "", e.text};
    }
    return {api->Error(), "", e.text};
  }
  // A repository's record keeps the transport's own words: the list shows them on demand only.
  if (what == Failure::Check) return {e.text, "", e.text};
  if (const auto* t = base::as<net::TransportError>(e)) {
    switch (t->kind) {
      case net::TransportError::Proxy:
        return {"无法连接代理服务器，请检查代理设置", "proxy", e.text};
      case net::TransportError::Connect:
        return {"无法连接 GitHub，请检查网络连接或代理设置", "proxy", e.text};
      case net::TransportError::Timeout:
        return {"连接 GitHub 超时，请检查网络连接或代理设置", "proxy", e.text};
      case net::TransportError::TLS:
        return {"与 GitHub 的安全连接失败，请检查代理设置或系统时间", "proxy", e.text};
      case net::TransportError::Other:
        break;
    }
  }
  if (base::is(e, base::DeadlineExceeded)) return {"连接 GitHub 超时，请检查网络连接或代理设置", "proxy", e.text};
  return {"连接失败：" + e.text, "", e.text};
}

std::string pageText(const base::Error& e, Failure what) { return pageFailure(e, what).text; }

manager::Observer pageEvents(EventSink send, std::function<std::uint64_t()> stateVersion) {
  if (!send) return {};
  return manager::Observer{
      .progress = [send](const manager::Progress& p) { send(progressEvent(p)); },
      .listChanged =
          [send, stateVersion] {
            send(stateChangedEvent(stateVersion ? std::optional(stateVersion()) : std::nullopt));
          },
      .done = [send](const manager::Summary& s, const github::RateInfo& rate,
                     const std::string& user) { send(refreshDoneEvent(s, rate, user)); },
      .aborted = [send](const base::Error& e) { send(refreshErrorEvent(e)); },
      .slowedDown = [send](std::chrono::seconds wait) { send(slowDownEvent(wait)); },
      .describe = [](const base::Error& e) { return pageText(e, Failure::Check); },
      .explain =
          [](const base::Error& e) {
            PageFailure f = pageFailure(e, Failure::ServiceCall);
            return manager::FailureWords{f.text, f.fix, f.detail};
          },
  };
}

}  // namespace starloom::server
