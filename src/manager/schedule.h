// Automatic checks: the rule that says when the next refresh is due, and the task that starts
// one when it is. The rule takes its clock as an input so that it can be checked without
// waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/time.h"
#include "config/settings.h"
#include "github/records.h"

namespace starloom::manager {

class Manager;

struct ScheduleInput {
  base::SysTime now;
  base::SysTime lastRefresh;  // when the last run ended; the zero time point when never
  std::int64_t hours = 0;     // between checks; 0 turns them off
  bool running = false;
  bool hasToken = false;
  github::RateInfo rate;      // the last known quota
};

struct ScheduleDecision {
  bool start = false;  // start an automatic run now
  base::SysTime next;  // when the next one is due; the zero time point when none is planned
  bool operator==(const ScheduleDecision&) const = default;
};

// Due when the last run ended longer than the interval ago (at once when none ever did), but
// never while a run is going, without a token, or while the quota has less than a tenth left
// before its reset (then at the reset).
ScheduleDecision decideSchedule(const ScheduleInput& in);

class Scheduler {
 public:
  using Clock = std::function<base::SysTime()>;
  static base::SysTime systemNow();

  Scheduler(std::shared_ptr<const config::Settings> settings, Manager& m, base::LogFn logf, Clock clock = systemNow);
  ~Scheduler();  // stops the task
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The rule at the clock's time; starts an automatic run when it says so.
  ScheduleDecision Tick();
  // When the next automatic check is due; the zero time point when none is planned.
  base::SysTime NextAt() const;
  // Ticks on a task of its own: when a check is due, after Poke, and at least once a minute
  // (a sleeping machine or a changed clock is noticed within that).
  void Start();
  // The settings changed: look again now.
  void Poke();

 private:
  ScheduleInput input() const;

  const std::shared_ptr<const config::Settings> settings_;
  Manager& m_;
  const base::LogFn logf_;
  const Clock clock_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool poked_ = false;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread task_;       // set once by Start
};

}  // namespace starloom::manager
