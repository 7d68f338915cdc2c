#include "manager/manager.h"


#include <fmt/format.h>

#include "base/strings.h"

namespace starloom::manager {

using base::Error;
using base::Result;

const Error ErrNoToken = base::makeSentinel("请先在设置中填写 GitHub Token", &ErrNoToken);
const Error ErrBusy = base::makeSentinel("正在刷新中，请稍候", &ErrBusy);


std::string friendlyErr(const Error& e) {
  if (const auto* quota = base::as<github::RateLimitError>(e)) return quota->Error();
  if (base::is(e, github::ErrNotFound)) return "未找到";
  if (const auto* api = base::as<github::APIError>(e)) {
    if (api->Status == 401) return "Token 无效或已过期（401）";
    return api->Error();
  }
  return e.text;
}

int workerLimit(std::int64_t concurrency) {
  return concurrency >= 1 && concurrency <= 16 ? static_cast<int>(concurrency) : 8;
}

int recentCount(std::int64_t configured) {
  return configured >= 1 && configured <= 5 ? static_cast<int>(configured) : 3;
}

// ---- construction and getters ----

Manager::Manager(const config::Config& cfg, store::Store& st, EventSink emit, base::LogFn logf,
                 std::chrono::milliseconds requestTimeout)
    : st_(st), emit_(std::move(emit)), requestTimeout_(requestTimeout), logf_(std::move(logf)) {
  cfg_ = std::make_shared<const config::Config>(cfg);
  user_ = cfg.User;
  rebuildClient();
  lastRefresh_ = st_.LastUpdated();
}

Manager::~Manager() {
  Cancel();
  {
    std::lock_guard lock(runnerMu_);
    if (runner_.joinable()) runner_.join();
  }
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return runs_ == 0; });
}

std::shared_ptr<const config::Config> Manager::config() const {
  std::shared_lock lock(cfgMu_);
  return cfg_;
}

void Manager::rebuildClient() {
  auto cfg = config();
  auto client = std::make_shared<github::Client>(cfg->HTTPClient(requestTimeout_), base::trimmed(cfg->Token),
                                                 cfg->APIBase);
  std::unique_lock lock(clientMu_);
  client_ = std::move(client);
}

void Manager::SetConfig(const config::Config& cfg) {
  {
    std::unique_lock lock(cfgMu_);
    cfg_ = std::make_shared<const config::Config>(cfg);
  }
  rebuildClient();
  std::unique_lock lock(mu_);
  user_ = cfg.User;
}

void Manager::SetUser(std::string_view login) {
  std::string u = base::trimmed(login);
  if (u.empty()) return;
  {
    std::unique_lock lock(cfgMu_);
    auto next = std::make_shared<config::Config>(*cfg_);
    next->User = u;
    cfg_ = std::move(next);
  }
  std::unique_lock lock(mu_);
  user_ = std::move(u);
}

std::shared_ptr<github::Client> Manager::Client() const {
  std::shared_lock lock(clientMu_);
  return client_;
}

bool Manager::Refreshing() const {
  std::shared_lock lock(mu_);
  return refreshing_;
}

Progress Manager::Progress() const {
  std::shared_lock lock(mu_);
  return progress_;
}

base::SysTime Manager::LastRefresh() const {
  std::shared_lock lock(mu_);
  return lastRefresh_;
}

std::string Manager::User() const {
  std::shared_lock lock(mu_);
  return user_;
}

github::RateInfo Manager::Rate() const { return Client()->Rate(); }

void Manager::Cancel() {
  base::Ctx c;
  {
    std::shared_lock lock(mu_);
    if (!refreshing_) return;
    c = cancel_;
  }
  if (c) c->cancel();
}

void Manager::emit(Event e) const {
  if (emit_) emit_(e);
}


}  // namespace starloom::manager
