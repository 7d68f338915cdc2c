#include "manager/manager.h"


#include <fmt/format.h>

#include "base/strings.h"
#include "net/settings_client.h"
#include "net/token.h"

namespace starloom::manager {

using base::Error;
using base::Result;

const Error ErrNoToken = base::makeSentinel("请先在设置中填写 GitHub Token", &ErrNoToken);
const Error ErrBusy = base::makeSentinel("正在刷新中，请稍候", &ErrBusy);


int workerLimit(std::int64_t concurrency) {
  return static_cast<int>(config::concurrencyOrDefault(concurrency));
}

int recentCount(std::int64_t configured) {
  return static_cast<int>(config::recentOrDefault(configured));
}

// ---- construction and getters ----

Manager::Manager(std::shared_ptr<const config::Settings> settings, store::Store& st, Observer observer,
                 base::LogFn logf, std::chrono::milliseconds requestTimeout, std::size_t batchFrom)
    : settings_(std::move(settings)),
      st_(st),
      observer_(std::move(observer)),
      requestTimeout_(requestTimeout),
      batchFrom_(batchFrom),
      logf_(std::move(logf)) {}

Manager::~Manager() {
  Cancel();
  if (pacer_) pacer_->onHold({});
  {
    std::lock_guard lock(runnerMu_);
    if (runner_.joinable()) runner_.join();
  }
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return runs_ == 0; });
}

std::shared_ptr<github::Client> Manager::Client() const {
  config::Snapshot cfg = config();
  std::string token = net::sendableToken(cfg->Token);
  const int atOnce = workerLimit(cfg->Concurrency);
  ClientKey key{token, cfg->APIBase, net::optionsFor(*cfg, requestTimeout_), atOnce};
  return client_.get(cfg.generation, key, [&] {
    if (!pacer_ || pacerToken_ != token) {
      pacer_ = std::make_shared<github::Pacer>(github::documentedLimits(atOnce));
      pacer_->onHold([this](std::chrono::seconds wait) {
        logf_("GitHub 要求放慢请求，{} 秒后继续", wait.count());
        if (observer_.slowedDown) observer_.slowedDown(wait);
      });
      pacerToken_ = token;
    }
    pacer_->setConcurrent(atOnce);
    return std::make_shared<github::Client>(net::clientFor(*cfg, requestTimeout_), token, cfg->APIBase, pacer_);
  });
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
  base::SysTime t;
  {
    std::shared_lock lock(mu_);
    t = lastRefresh_;
  }
  // Before the first run of this process: the end of the last run the state file kept, else
  // its last change (asked here rather than at construction, which must not wait for the records).
  if (t != base::SysTime{}) return t;
  if (base::SysTime kept = st_.LastRefresh(); kept != base::SysTime{}) return kept;
  return st_.OpenedAt();
}

std::string Manager::User() const {
  config::Snapshot cfg = config();
  if (!cfg->User.empty()) return cfg->User;
  std::shared_lock lock(mu_);
  return learnedAt_ == cfg.generation ? learnedUser_ : std::string();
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

void Manager::reportProgress(const manager::Progress& p) const {
  if (observer_.progress) observer_.progress(p);
}

void Manager::reportListChanged() const {
  if (observer_.listChanged) observer_.listChanged();
}

std::string Manager::describe(const Error& e) const {
  return observer_.describe ? observer_.describe(e) : e.text;
}

std::string Manager::runFailed(const Error& e) {
  FailureWords w = observer_.explain ? observer_.explain(e) : FailureWords{e.text, "", e.text};
  std::unique_lock lock(mu_);
  progress_.Failure = w.Text;
  progress_.FailureFix = w.Fix;
  progress_.FailureDetail = w.Detail;
  return w.Text;
}

}  // namespace starloom::manager
