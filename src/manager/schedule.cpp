#include "manager/schedule.h"

#include <algorithm>

#include "manager/manager.h"

namespace starloom::manager {

using namespace std::chrono_literals;

namespace {

// Below a tenth of the quota a run would likely stop half-way for it.
bool quotaLow(const github::RateInfo& rate) { return rate.Limit > 0 && rate.Remaining * 10 < rate.Limit; }

}  // namespace

ScheduleDecision decideSchedule(const ScheduleInput& in) {
  if (in.hours <= 0 || !in.hasToken) return {};
  base::SysTime due = in.lastRefresh == base::SysTime{} ? in.now : in.lastRefresh + std::chrono::hours(in.hours);
  if (quotaLow(in.rate)) {
    if (auto reset = base::parseRFC3339(in.rate.Reset); reset && *reset > in.now) due = std::max(due, *reset);
  }
  if (due <= in.now) return {!in.running, in.now};
  return {false, due};
}

base::SysTime Scheduler::systemNow() {
  return std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now());
}

Scheduler::Scheduler(std::shared_ptr<const config::Settings> settings, Manager& m, base::LogFn logf, Clock clock)
    : settings_(std::move(settings)), m_(m), logf_(std::move(logf)), clock_(std::move(clock)) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (task_.joinable()) task_.join();
}

ScheduleInput Scheduler::input() const {
  config::Snapshot cfg = settings_->Current();
  return ScheduleInput{
      .now = clock_(),
      .lastRefresh = m_.LastRefresh(),
      .hours = cfg->AutoRefreshHours,
      .running = m_.Refreshing(),
      .hasToken = !cfg->Token.empty(),
      .rate = m_.Rate(),
  };
}

ScheduleDecision Scheduler::Tick() {
  ScheduleDecision d = decideSchedule(input());
  if (!d.start) return d;
  // Another run may have been claimed in between; that one serves as well.
  if (auto started = m_.Start(false, Manager::Trigger::Schedule); started) {
    if (logf_) logf_("自动检查开始");
  } else if (!base::is(started.error(), ErrBusy) && logf_) {
    logf_("自动检查未能开始: {}", started.error().text);
  }
  return d;
}

base::SysTime Scheduler::NextAt() const { return decideSchedule(input()).next; }

void Scheduler::Start() {
  task_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      ScheduleDecision d = Tick();
      lock.lock();
      auto wait = 60s;
      if (d.next != base::SysTime{} && !d.start) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(d.next - clock_()) + 1s;
        wait = std::clamp<std::chrono::seconds>(left, 1s, 60s);
      }
      wake_.wait_for(lock, wait, [&] { return poked_ || stopping_; });
      poked_ = false;
    }
  });
}

void Scheduler::Poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  wake_.notify_all();
}

}  // namespace starloom::manager
