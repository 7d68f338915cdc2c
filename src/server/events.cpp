#include "server/events.h"

#include <algorithm>

#include "github/pacer.h"
#include "github/records.h"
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
  return {"error", nlohmann::json{{"message", pageText(e, Failure::Check)}}};
}

Event slowDownEvent(std::chrono::seconds wait) {
  const auto n = std::max<std::int64_t>(1, wait.count());
  return {"slow-down", nlohmann::json{{"seconds", n}, {"message", "GitHub 要求放慢请求，" + std::to_string(n) + " 秒后继续"}}};
}

Event downloadEvent(const download::Task& t) { return {"download", nlohmann::json(t)}; }

Event configChangedEvent(const nlohmann::ordered_json& view) { return {"config-changed", nlohmann::json(view)}; }

Event warningEvent(const std::string& text) { return {"warning", nlohmann::json{{"text", text}}}; }

std::string pageText(const base::Error& e, Failure what) {
  if (what == Failure::Translation) {
    if (const auto* api = base::as<translate::APIError>(e)) {
      if (api->Status == 401 || api->Status == 403) {
        return "翻译 Key 无效或无权限（" + std::to_string(api->Status) + "），请在设置中更换";
      }
      return api->text();
    }
    if (base::is(e, translate::ErrNoKey)) return translate::ErrNoKey.text;
    if (base::is(e, base::DeadlineExceeded)) return "翻译超时，请稍后重试";
    return e.text;
  }
  if (const auto* quota = base::as<github::RateLimitError>(e)) return quota->Error();
  if (const auto* slow = base::as<github::SecondaryLimitError>(e)) return slow->Error();
  if (base::is(e, github::ErrNotFound)) return what == Failure::Check ? "未找到" : "接口不存在（404）";
  if (const auto* api = base::as<github::APIError>(e)) {
    if (api->Status == 401) return "Token 无效或已过期（401）";
    return api->Error();
  }
  return what == Failure::Check ? e.text : "连接失败：" + e.text;
}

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
  };
}

}  // namespace starloom::server
