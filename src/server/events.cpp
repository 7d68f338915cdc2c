#include "server/events.h"

#include <algorithm>

#include "github/grants.h"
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

Event downloadEvent(const download::Task& t) { return {"download", nlohmann::json(taskView(t))}; }

namespace {

// What a failed attempt means for the user and what to do about it.
std::string downloadFailureText(const download::Task& t) {
  if (t.FailKind == download::FailDigest) {
    return "下载的文件与发布者给出的 SHA-256 校验值不一致，已将其删除。可点“重试”重新下载。";
  }
  if (t.FailKind == download::FailNetwork) return "网络连接中断：请检查网络或代理设置，然后点“重试”";
  if (t.FailKind != download::FailHTTP) return t.Error;
  const std::string code = "（HTTP " + std::to_string(t.FailStatus) + "）";
  const int s = t.FailStatus;
  if (s == 404 || s == 410) return "服务器上已没有这个文件" + code + "，发布者可能已将其删除：请到发布页确认";
  if (s == 401 || s == 403) return "文件服务器拒绝了下载" + code + "：请稍后点“重试”，或到发布页用浏览器下载";
  if (s == 429) return "文件服务器要求放慢请求" + code + "：请稍等几分钟再点“重试”";
  if (s >= 500) return "文件服务器暂时出现故障" + code + "：请稍后点“重试”";
  return "文件服务器返回了错误" + code + "：请稍后点“重试”";
}

}  // namespace

nlohmann::ordered_json taskView(const download::Task& t) {
  nlohmann::ordered_json j = t;
  if (!t.Error.empty()) {
    j["error"] = downloadFailureText(t);
    j["errorDetail"] = t.Error;
  }
  return j;
}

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
  if (base::is(e, translate::ErrNoKey)) return {translate::ErrNoKey.text, "aiKey", e.text};
  if (base::is(e, translate::ErrNoModel)) {
    return {"还没有选择翻译模型：请在「设置 → 内容翻译」中填写模型名称，或点「获取模型」从服务商的列表中选择",
            "aiModel", e.text};
  }
  if (base::is(e, base::DeadlineExceeded)) return {"翻译超时，请稍后重试", "", e.text};
  return {e.text, "", e.text};
}

// Fine-grained tokens name permissions, classic ones scopes; the words say which to add where.
std::string permissionText(const github::PermissionError& p) {
  if (!p.fineGrained) {
    return "Token 缺少 " + p.accepted + " 权限范围（scope）：请在 GitHub 的 Token 设置里勾选后再试";
  }
  std::vector<std::string> names = github::permissionNames(p.accepted);
  auto needs = [&](std::string_view n) { return std::ranges::find(names, n) != names.end(); };
  if (needs("starring")) return "Token 没有读取星标的权限：请在 GitHub 的 Token 设置里为它加上“Starring”（只读）权限";
  if (needs("contents")) return "Token 无权读取这个仓库的发布：请为它加上“Contents”（只读）权限，并允许它访问该仓库";
  if (names.empty()) return "Token 权限不足：GitHub 拒绝了这个 Token 的访问，请在 Token 设置里检查它的权限";
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : "、") + n;
  return "Token 缺少 GitHub 权限（" + list + "）：请在 Token 设置里加上后再试";
}

}  // namespace

std::string tokenNote(const github::TokenGrant& grant) {
  if (grant.seesPrivate()) return "";
  return "这个 Token 没有 repo 权限范围：只能看到公开仓库，私有仓库不会显示";
}

PageFailure pageFailure(const base::Error& e, Failure what) {
  if (what == Failure::Translation) return translationFailure(e);
  if (const auto* quota = base::as<github::RateLimitError>(e)) return {quota->Error(), "", e.text};
  if (const auto* slow = base::as<github::SecondaryLimitError>(e)) return {slow->Error(), "", e.text};
  if (base::is(e, github::ErrNotFound)) return {what == Failure::Check ? "未找到" : "接口不存在（404）", "", e.text};
  if (const auto* denied = base::as<github::PermissionError>(e)) {
    return {permissionText(*denied), what == Failure::Check ? "" : "token", e.text};
  }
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
