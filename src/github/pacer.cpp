#include "github/pacer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"

namespace starloom::github {

using std::chrono::milliseconds;
using std::chrono::seconds;

PaceLimits documentedLimits(int concurrent) {
  PaceLimits l;
  l.concurrent = std::clamp(concurrent, 1, 100);
  l.window = milliseconds(62000);
  l.cpu = milliseconds(86000);
  l.graphqlCpu = milliseconds(57000);
  return l;
}

// ---- the rules ----

PaceBook::Duration PaceBook::estimate(Api api, Duration elapsed) const {
  Duration guess = api == Api::REST ? Duration(limits_.restGuess) : Duration(limits_.graphqlGuess);
  // Queries differ far more than REST requests: once some have finished in the window, the
  // longest of them is the better guess (a fixed one held batches of quick queries back).
  if (api == Api::GraphQL && !doneGraphql_.empty()) {
    guess = std::max_element(doneGraphql_.begin(), doneGraphql_.end(), [](const Done& a, const Done& b) {
              return a.took < b.took;
            })->took;
  }
  return std::max(elapsed, guess);
}

template <class Log, class Weight>
PaceBook::Duration PaceBook::untilRoom(const Log& log, Weight weight, std::int64_t room, TimePoint now) const {
  if (room < 0) {
    if (!flying_.empty()) return UntilFinish;
    room = 0;  // nothing to wait for but the log itself
  }
  const TimePoint from = now - Duration(limits_.window);
  std::int64_t total = 0;
  for (const auto& e : log) {
    if (e.at > from) total += weight(e);
  }
  for (const auto& e : log) {
    if (total <= room) break;
    if (e.at <= from) continue;
    total -= weight(e);
    if (total <= room) return e.at + Duration(limits_.window) - now;
  }
  return total <= room ? Duration::zero() : UntilFinish;
}

PaceBook::Duration PaceBook::delay(Api api, int points, TimePoint now) const {
  Duration wait = now < held_ ? held_ - now : Duration::zero();
  if (static_cast<int>(flying_.size()) >= limits_.concurrent) return UntilFinish;

  const bool rest = api == Api::REST;
  const auto& sent = rest ? sentRest_ : sentGraphql_;
  const int pointLimit = rest ? limits_.restPoints : limits_.graphqlPoints;
  wait = std::max(wait, untilRoom(sent, [](const Sent& s) { return std::int64_t(s.points); },
                                  pointLimit - std::min(points, pointLimit), now));

  // Server time: what finished within the window, what is in flight, and what this one will take.
  std::int64_t flyingAll = 0, flyingGraphql = 0;
  for (const Flying& f : flying_) {
    std::int64_t t = estimate(f.api, now - f.start).count();
    flyingAll += t;
    if (f.api == Api::GraphQL) flyingGraphql += t;
  }
  const std::int64_t own = estimate(api, Duration::zero()).count();
  auto took = [](const Done& d) { return std::int64_t(d.took.count()); };
  wait = std::max(wait, untilRoom(doneAll_, took, Duration(limits_.cpu).count() - own - flyingAll, now));
  if (!rest) {
    wait = std::max(wait, untilRoom(doneGraphql_, took, Duration(limits_.graphqlCpu).count() - own - flyingGraphql, now));
  }
  return wait;
}

void PaceBook::forget(TimePoint now) {
  const TimePoint from = now - Duration(limits_.window);
  for (auto* log : {&sentRest_, &sentGraphql_}) {
    while (!log->empty() && log->front().at <= from) log->pop_front();
  }
  for (auto* log : {&doneAll_, &doneGraphql_}) {
    while (!log->empty() && log->front().at <= from) log->pop_front();
  }
}

std::uint64_t PaceBook::started(Api api, int points, TimePoint now) {
  forget(now);
  std::uint64_t id = nextId_++;
  flying_.push_back({id, api, now});
  (api == Api::REST ? sentRest_ : sentGraphql_).push_back({now, points});
  return id;
}

void PaceBook::finished(std::uint64_t id, TimePoint now) {
  forget(now);
  auto it = std::find_if(flying_.begin(), flying_.end(), [&](const Flying& f) { return f.id == id; });
  if (it == flying_.end()) return;
  Done d{now, std::max(Duration::zero(), now - it->start)};
  doneAll_.push_back(d);
  if (it->api == Api::GraphQL) doneGraphql_.push_back(d);
  flying_.erase(it);
}

void PaceBook::holdUntil(TimePoint t) { held_ = std::max(held_, t); }

// ---- refusals ----

namespace {

std::optional<std::int64_t> wholeSeconds(std::string_view s) {
  s = base::trimSpace(s);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

Refusal classifyRefusal(int status, std::string_view message, std::optional<std::int64_t> remaining,
                        std::string_view retryAfter) {
  if (status != 403 && status != 429) return {};
  const std::string lower = base::toLowerASCII(message);
  const bool secondaryWords = lower.find("secondary rate limit") != std::string::npos ||
                              lower.find("abuse") != std::string::npos;
  const auto after = wholeSeconds(retryAfter);
  if (remaining && *remaining == 0) return {Refusal::Kind::Primary, seconds(0)};
  if (!remaining && !secondaryWords && !after && lower.find("rate limit") != std::string::npos) {
    return {Refusal::Kind::Primary, seconds(0)};
  }
  if (status == 403 && !secondaryWords && !after && lower.find("rate limit") == std::string::npos) return {};

  return {Refusal::Kind::Secondary, after ? seconds(*after) : seconds(60)};
}

std::string SecondaryLimitError::Error() const {
  return fmt::format("GitHub 要求放慢请求，请 {} 秒后再试", std::max<std::int64_t>(1, Wait.count()));
}

base::Error makeSecondaryLimitError(std::chrono::seconds wait) {
  SecondaryLimitError e{wait};
  return base::withDetail(e.Error(), e);
}

// ---- the pacer ----

Pacer::Pacer(PaceLimits limits, Now now) : now_(std::move(now)), book_(limits) {}

base::Result<Pacer::Ticket> Pacer::acquire(const base::Ctx& ctx, Api api, int points) {
  std::optional<base::Context::CallbackId> hook;
  std::unique_lock lock(mu_);
  auto outcome = [&]() -> base::Result<Ticket> {
    for (;;) {
      if (auto e = ctx->err()) return base::fail(*e);
      const TimePoint now = now_();
      if (exhausted_ && now < exhaustedUntil_) return base::fail(*exhausted_);
      Duration d = book_.delay(api, points, now);
      if (d <= Duration::zero()) return Ticket(this, book_.started(api, points, now));
      // A hold the caller's deadline cannot outlast fails now rather than at the deadline.
      if (auto dl = ctx->deadline(); dl && book_.heldUntil() > now && *dl < book_.heldUntil()) {
        return base::fail(makeSecondaryLimitError(std::chrono::ceil<seconds>(book_.heldUntil() - now)));
      }
      if (!hook) {
        // Registered without the lock: a cancelled context runs the callback at once.
        lock.unlock();
        hook = ctx->onCancel([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        lock.lock();
        continue;
      }
      Duration step = std::min<Duration>(d, seconds(1));
      if (auto left = ctx->remaining()) step = std::min(step, *left + milliseconds(1));
      cv_.wait_for(lock, step);
    }
  }();
  lock.unlock();
  if (hook && *hook) ctx->removeCallback(*hook);
  return outcome;
}

void Pacer::finished(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    book_.finished(id, now_());
  }
  cv_.notify_all();
}

void Pacer::holdOff(seconds wait) {
  HoldFn fn;
  {
    std::lock_guard lock(mu_);
    TimePoint until = now_() + wait;
    if (until <= book_.heldUntil()) return;
    book_.holdUntil(until);
    fn = onHold_;
  }
  cv_.notify_all();
  if (fn) fn(wait);
}

void Pacer::exhausted(TimePoint until, base::Error err) {
  {
    std::lock_guard lock(mu_);
    exhaustedUntil_ = std::max(exhaustedUntil_, until);
    exhausted_ = std::move(err);
  }
  cv_.notify_all();
}

void Pacer::setConcurrent(int n) {
  {
    std::lock_guard lock(mu_);
    book_.setConcurrent(std::clamp(n, 1, 100));
  }
  cv_.notify_all();
}

void Pacer::onHold(HoldFn fn) {
  std::lock_guard lock(mu_);
  onHold_ = std::move(fn);
}

int Pacer::inFlight() const {
  std::lock_guard lock(mu_);
  return book_.inFlight();
}

}  // namespace starloom::github
